/*
 * Splits an endpoint URL into the pieces that requests need and builds bucket and object paths
 * from them. Parsing yields either a complete value or nullopt, so callers hold no half-filled
 * endpoint. The path helpers return decoded text for the signer to encode, whereas the copy source
 * comes back already encoded because it travels as a header value.
 */
#include "core/r2/R2Endpoint.h"

#include "core/r2/RequestSigner.h"
#include "core/util/Text.h"

namespace velmora::r2 {

std::optional<R2Endpoint> R2Endpoint::parse(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string schemeText = text::toLowerAscii(url.substr(0, scheme));
    if (schemeText != "http" && schemeText != "https") return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    if (authority.rfind('@') != std::string_view::npos) return std::nullopt;  // no credentials in URLs
    if (authority.empty()) return std::nullopt;
    std::string host;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay in the host, and the colons inside them are not taken for a port:
        // "[::1]:9000" gives "[::1]".
        host = std::string(authority.substr(0, close + 1));
    } else {
        host = std::string(authority.substr(0, authority.find(':')));
    }
    if (host.empty()) return std::nullopt;
    // Decoded here because the signer encodes the whole path later: a "%20" left in place would go
    // out as "%2520".
    auto decoded = text::percentDecode(path);
    if (!decoded) return std::nullopt;
    std::string base = *decoded;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return R2Endpoint{schemeText + "://" + std::string(authority), text::toLowerAscii(host), std::move(base)};
}

std::string R2Endpoint::bucketPath(std::string_view bucket) const { return basePath + "/" + std::string(bucket); }

std::string R2Endpoint::objectPath(std::string_view bucket, std::string_view normalisedKey) const {
    return bucketPath(bucket) + "/" + std::string(normalisedKey);
}

std::string R2Endpoint::copySource(std::string_view bucket, std::string_view normalisedKey) {
    // The signer's encoding, with the characters a URL path may carry unencoded put back: services
    // differ in how they decode this header, and these every one reads alike.
    std::string encoded = RequestSigner::encodePath(std::string(bucket) + "/" + std::string(normalisedKey));
    static const std::string_view kKept = "!$&'()*+,=:@";
    std::string out;
    out.reserve(encoded.size());
    // Each escape is judged on its own: "a%2Bb" becomes "a+b", while "%20" and "%25" stay, as
    // their characters are not in the list.
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            auto byte = text::percentDecode(std::string_view(encoded).substr(i, 3));
            if (byte && byte->size() == 1 && kKept.find((*byte)[0]) != std::string_view::npos) {
                out += *byte;
                i += 2;
                continue;
            }
        }
        out.push_back(encoded[i]);
    }
    return out;
}

}  // namespace velmora::r2
