#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::r2 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryItems = std::vector<std::pair<std::string, std::optional<std::string>>>;

// What signing needs to know about a request. The path and the query items are in decoded form;
// the canonical URI and query that the signer produces are also what the caller must put on the
// wire, so what is signed and what goes out are the same bytes.
struct SignableRequest {
    std::string method;
    std::string host;  // host name without scheme or port; empty: no "host" header
    std::string path;  // decoded, e.g. "/bucket/my folder/a.txt"; empty means "/"
    QueryItems query;  // decoded, in the order they were built
    HeaderList headers;  // the caller's headers, names as the caller spelled them
};

struct SignedRequest {
    HeaderList headers;  // every header to send: the caller's, x-amz-date, x-amz-content-sha256, host, Authorization
    std::string canonicalUri;
    std::string canonicalQuery;
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signature;
    std::string authorization;
};

// AWS Signature Version 4 in its header form ("AWS4-HMAC-SHA256"). Performs no I/O and cannot
// fail. Immutable after construction; safe to use from many threads at once.
class RequestSigner {
public:
    RequestSigner(std::string accessKeyId, std::string secretAccessKey, std::string region = "auto",
                  std::string service = "s3");

    // Adds "x-amz-date", "x-amz-content-sha256" (= payloadHash, the hex SHA-256 of the exact body
    // sent) and "host" to the caller's headers and signs them all.
    SignedRequest sign(const SignableRequest& request, std::string_view payloadHash,
                       std::chrono::system_clock::time_point now) const;

    // The algorithm over exactly the headers given (nothing added). `timestamp` is the
    // yyyyMMdd'T'HHmmss'Z' form; the date stamp is its first eight characters.
    SignedRequest signExactly(const SignableRequest& request, std::string_view payloadHash,
                              std::string_view timestamp) const;

    std::array<std::uint8_t, 32> signingKey(std::string_view dateStamp) const;

    // UTC, independent of the process's locale and zone.
    static std::string timestamp(std::chrono::system_clock::time_point instant);  // 20240102T030405Z
    static std::string dateStamp(std::chrono::system_clock::time_point instant);  // 20240102

    // Percent-encoding with upper-case hex digits of every byte outside the unreserved set
    // (letters, digits, "-", "_", ".", "~"), and outside "/" too unless `keepSlash`.
    static std::string encodePath(std::string_view decoded) { return percentEncode(decoded, true); }
    static std::string encodeQueryComponent(std::string_view decoded) { return percentEncode(decoded, false); }
    static std::string percentEncode(std::string_view decoded, bool keepSlash);

    static constexpr std::string_view kEmptyPayloadHash =
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

private:
    std::string accessKeyId_;
    std::string secretAccessKey_;
    std::string region_;
    std::string service_;
};

}  // namespace velmora::r2
