/*
 * Looks a name's extension up in a small fixed table to find its content type.
 */
#include "core/r2/MimeTypes.h"

#include "core/util/Text.h"

namespace velmora::r2 {

std::string mimeTypeForName(std::string_view name) {
    // The directory part is cut off first, so a dot in a folder's name does not count:
    // "a.pdf/readme" has no extension and gets the default, while "a/IMG.JPG" becomes "jpg" and
    // gives "image/jpeg". For "x.tar.zip" only "zip" is looked up.
    auto slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = last.rfind('.');
    std::string extension = dot == std::string_view::npos ? std::string() : text::toLowerAscii(last.substr(dot + 1));
    static const std::pair<const char*, const char*> kTable[] = {
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"png", "image/png"},
        {"gif", "image/gif"},        {"webp", "image/webp"},     {"svg", "image/svg+xml"},
        {"pdf", "application/pdf"},  {"mp4", "video/mp4"},       {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},       {"zip", "application/zip"},
        {"json", "application/json"}, {"txt", "text/plain"},     {"md", "text/plain"},
        {"html", "text/html"},
    };
    for (const auto& [ext, type] : kTable) {
        if (extension == ext) return type;
    }
    return "application/octet-stream";
}

}  // namespace velmora::r2
