#pragma once

#include <cstddef>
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
    // The client gives up (status 0) after this long; 0 means the usual 60 s.
    long timeoutMs = 0;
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

// What one bucket of the proxy does wrong, like some real service does (the proxy's "Fault
// modes" say exactly how). A field left empty keeps the bucket's current setting.
struct S3Faults {
    // Conditional PutObject / CompleteMultipartUpload -> 501 NotImplemented, nothing written.
    std::optional<bool> refuseConditionalWrites;
    // A write of a key within a second of the last accepted one -> 429 SlowDown, Retry-After: 1.
    std::optional<bool> slowDown;
    // Listings (GETs of the bucket) wait this long before they are answered; 0: off.
    std::optional<int> stallListingsMs;
    // Every request to the bucket waits this long before it is looked at; 0: off.
    std::optional<int> stallAllMs;
    // The next N PutObject / CompleteMultipartUpload are stored, then their answer is dropped
    // with the connection (the client sees status 0).
    std::optional<int> loseWriteAnswers;
    // PUTs of keys starting with this prefix wait until the prefix is set to "" (or no longer
    // covers them); empty: off.
    std::optional<std::string> holdWrites;
    // A GET of an object with content sends its head and this many bytes of its body, then the
    // connection is dropped (the client sees a broken-off transfer); 0: off.
    std::optional<int> cutReadsAfterBytes;
};

// One request the proxy saw for a bucket.
struct S3LoggedRequest {
    std::string method;
    std::string key;    // decoded; "" for the bucket itself
    std::string query;  // as sent, without the "?"
    long status = 0;    // what the client was answered; 0 while in flight or when no answer went out

    bool operator==(const S3LoggedRequest&) const = default;
};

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

    // The object's ETag without quotes; empty (and a test failure) when there is none.
    std::string etag(const std::string& bucket, std::string_view key);

    // The URL of an object on the direct port.
    std::string directObjectUrl(const std::string& bucket, std::string_view key) const;

    // Fault modes and the request log of one bucket, kept by the proxy. Other buckets, and so
    // other tests, are not affected. A failed call is a test failure as well.
    //
    // Merges the fields that are set into the bucket's modes; false on error.
    bool setFaults(const std::string& bucket, const S3Faults& faults);
    // Every mode off again (held writes go on).
    bool resetFaults(const std::string& bucket);
    // Every request to the bucket through the proxy since the last clear, in arrival order.
    std::vector<S3LoggedRequest> requestLog(const std::string& bucket);
    void clearRequestLog(const std::string& bucket);
    // How many logged requests have this method (and, when given, this key).
    std::size_t countRequests(const std::string& bucket, std::string_view method,
                              std::optional<std::string_view> key = {});

private:
    S3TestServer();
    SignedResponse direct(const std::string& method, const std::string& url, std::string body = {},
                          std::vector<std::string> headers = {}) const;
    // An unsigned request to the proxy's control endpoint ("/__velmora/...").
    SignedResponse control(const std::string& method, const std::string& path, std::string body = {}) const;

    std::string endpoint_;
    std::string directEndpoint_;
    std::string startError_;
    std::string ownedStateParent_;  // set when this process started the servers
};

}  // namespace velmora::test
