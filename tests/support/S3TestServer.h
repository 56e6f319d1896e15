#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// One HTTP request signed with curl's own Signature V4 code (not ours, so a test can tell our
// signer's faults from the server's).
struct SignedRequest {
    std::string method = "GET";
    std::string url;                   // already percent-encoded
    std::string body;                  // sent when non-empty, or always for PUT/POST
    std::vector<std::string> headers;  // "Name: value" lines, signed like every other header
    std::string region = "us-east-1";
    std::string accessKeyId = "S3RVER";
    std::string secretAccessKey = "S3RVER";
    // x-amz-content-sha256; empty means the hex SHA-256 of `body`.
    std::string payloadHash;
};

struct SignedResponse {
    long status = 0;                                // 0 when no answer came
    std::map<std::string, std::string> headers;     // names in lower case; the last of repeats
    std::string body;
    std::string transportError;                     // curl's message when status is 0
};

// Sends `request` and waits (at most 60 s) for the whole answer. Any thread.
SignedResponse sendSignedRequest(const SignedRequest& request);

// Every byte of `key` except unreserved characters and "/" as %XX, as S3 expects in a path.
std::string encodeKeyForPath(std::string_view key);

// The S3 test server shared by the tests of one run: s3rver on loopback with a proxy in front
// that checks every request's Signature V4 and body hash like a real service does.
//
// The servers come from the environment (VELMORA_TEST_S3_ENDPOINT, _DIRECT, _STATE, exported by
// `tests/support/s3/fixture start` in scripts/test). When they are not set, the first call of
// instance() starts a private pair with that same script and the process stops it at exit, so a
// single test program also runs by hand.
//
// Tests share the servers: each test takes its own bucket from createBucket(). The direct helpers
// talk to s3rver itself, bypassing the proxy, to set up or inspect what a bucket really holds;
// each one reports a failed call as a test failure carrying the server's answer.
//
// Every member is safe to call from any thread once instance() has returned.
class S3TestServer {
public:
    static S3TestServer& instance();

    S3TestServer(const S3TestServer&) = delete;
    S3TestServer& operator=(const S3TestServer&) = delete;
    ~S3TestServer();

    // False when the servers could not be found or started; startError() says why.
    bool available() const { return !endpoint_.empty(); }
    const std::string& startError() const { return startError_; }

    // The signature-checking proxy, "http://127.0.0.1:<port>": what the code under test talks to.
    const std::string& endpoint() const { return endpoint_; }
    // s3rver itself, without any checks.
    const std::string& directEndpoint() const { return directEndpoint_; }
    std::string accessKeyId() const { return "S3RVER"; }
    std::string secretAccessKey() const { return "S3RVER"; }

    // Creates a bucket with a name unique to this call (lower case, 3 to 63 characters, built
    // from `hint`) and returns the name.
    std::string createBucket(std::string_view hint);

    bool putObject(const std::string& bucket, std::string_view key, std::string_view bytes,
                   const std::map<std::string, std::string>& metadata = {});
    // nullopt when the object does not exist.
    std::optional<std::string> getObject(const std::string& bucket, std::string_view key);
    bool deleteObject(const std::string& bucket, std::string_view key);
    bool objectExists(const std::string& bucket, std::string_view key);
    // Every key under `prefix`, in listing order, across all pages.
    std::vector<std::string> listKeys(const std::string& bucket, std::string_view prefix = "");
    // The object's x-amz-meta-* headers, names in lower case with the prefix kept
    // ("x-amz-meta-mtime" -> "1700000000"); empty when the object does not exist.
    std::map<std::string, std::string> objectMetadata(const std::string& bucket, std::string_view key);

    // The URL of an object on the direct port.
    std::string directObjectUrl(const std::string& bucket, std::string_view key) const;

private:
    S3TestServer();
    SignedResponse direct(const std::string& method, const std::string& url, std::string body = {},
                          std::vector<std::string> headers = {}) const;

    std::string endpoint_;
    std::string directEndpoint_;
    std::string startError_;
    std::string ownedStateParent_;  // set when this process started the servers
};

}  // namespace velmora::test
