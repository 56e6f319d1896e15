#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::r2 {

// Where the S3 API of an account answers, taken apart from its URL once: path-style requests go
// to origin + basePath + "/" + bucket + "/" + key.
struct R2Endpoint {
    std::string origin;    // scheme://authority as given
    std::string host;      // host name without port, lower case, for signing
    std::string basePath;  // decoded path of the endpoint without trailing "/", usually empty

    // An http or https URL without credentials; anything else is nullopt.
    static std::optional<R2Endpoint> parse(std::string_view url);

    // Decoded request paths (the signer encodes them).
    std::string bucketPath(std::string_view bucket) const;
    std::string objectPath(std::string_view bucket, std::string_view normalisedKey) const;
    // The "x-amz-copy-source" value naming an object of `bucket`, percent-encoded like a path.
    static std::string copySource(std::string_view bucket, std::string_view normalisedKey);
};

}  // namespace velmora::r2
