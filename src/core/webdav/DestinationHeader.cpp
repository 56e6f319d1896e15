/*
 * Reduces a header value to its path, whichever of the two accepted forms it has, then decodes and
 * cleans that path into a key, giving nullopt as soon as a step fails.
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
    // A value starting with "//" names a host, not a path. It goes to the other branch, which
    // refuses it because a scheme must begin with a letter.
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
    // Cut before decoding, so an encoded question mark stays part of the name: "/a%3Fb?x" becomes
    // "/a%3Fb" and then "/a?b".
    path = path.substr(0, path.find_first_of("?#"));
    auto decoded = text::percentDecode(path);
    if (!decoded) return std::nullopt;
    auto clean = cleanRequestPath(*decoded);
    if (!clean.valid) return std::nullopt;
    return clean.cleanPath;
}

}  // namespace velmora::webdav
