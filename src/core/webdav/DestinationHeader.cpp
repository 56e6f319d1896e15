/*
 * Turns the Destination header of a MOVE or COPY into a bucket key, and tells whether that header
 * points at another server. The two public functions parse the value independently: destinationKey
 * reads the path and skips the authority, while destinationIsElsewhere reads scheme and authority
 * and ignores the path. Neither calls the other, so a destination on a foreign host still yields a
 * key, and a caller that cares must ask both.
 */
#include "core/webdav/DestinationHeader.h"

#include "core/util/Text.h"
#include "core/webdav/WebDAVDispatcher.h"

namespace velmora::webdav {
namespace {

bool isSchemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> destinationKey(const std::string& value) {
    // A URL reference holds no spaces or control characters.
    for (unsigned char c : value)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    std::string path;
    // A value starting with "//" names a host, not a path, so it goes to the URL branch, which
    // refuses it for want of a scheme.
    if (!value.empty() && value.front() == '/' && value.rfind("//", 0) != 0) {
        path = value;
    } else {
        std::size_t colon = value.find("://");
        if (colon == std::string::npos || colon == 0) return std::nullopt;
        for (std::size_t i = 0; i < colon; ++i)
            if (!isSchemeChar(value[i], i == 0)) return std::nullopt;
        std::size_t pathStart = value.find_first_of("/?#", colon + 3);
        if (pathStart == std::string::npos || value[pathStart] != '/') {
            path.clear();
        } else {
            path = value.substr(pathStart);
        }
    }
    // Query and fragment go before decoding, so an encoded "?" stays part of the key: "/a%3Fb?x"
    // becomes "/a%3Fb" and then "/a?b".
    path = path.substr(0, path.find_first_of("?#"));
    auto decoded = text::percentDecode(path);
    if (!decoded) return std::nullopt;
    auto clean = cleanRequestPath(*decoded);
    if (!clean.valid) return std::nullopt;
    return clean.cleanPath;
}

namespace {

// A URI authority split into its host name (lower case, brackets kept for IPv6) and its port
// (empty when none is named); any user part is dropped.
std::pair<std::string, std::string> hostAndPort(std::string_view authority) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string value = text::toLowerAscii(text::trimSpacesAndTabs(authority));
    std::size_t close = value.rfind(']');
    std::size_t colon = value.rfind(':');
    // A colon inside the brackets belongs to the IPv6 address: "[::1]" has no port, while
    // "[::1]:8080" splits at the last colon.
    if (colon == std::string::npos || (close != std::string::npos && colon < close)) return {value, ""};
    return {value.substr(0, colon), value.substr(colon + 1)};
}

bool isLoopbackName(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

}  // namespace

bool destinationIsElsewhere(const std::string& value, const std::string* requestHost) {
    if (!requestHost || value.empty() || value.front() == '/') return false;
    std::size_t colon = value.find("://");
    if (colon == std::string::npos) return false;
    if (text::toLowerAscii(std::string_view(value).substr(0, colon)) != "http") return true;
    std::size_t authorityEnd = value.find_first_of("/?#", colon + 3);
    auto [host, port] =
        hostAndPort(std::string_view(value).substr(colon + 3, authorityEnd == std::string::npos ? std::string::npos
                                                                                             : authorityEnd - (colon + 3)));
    auto [ownHost, ownPort] = hostAndPort(*requestHost);
    // The loopback names all name this server; the port is compared where the request names its own.
    bool sameHost = host == ownHost || (isLoopbackName(host) && isLoopbackName(ownHost));
    if (port.empty()) port = "80";
    return !sameHost || (!ownPort.empty() && port != ownPort);
}

}  // namespace velmora::webdav
