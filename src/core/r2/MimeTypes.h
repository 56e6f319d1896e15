#pragma once

#include <string>
#include <string_view>

namespace velmora::r2 {

// Content type from the extension of a key's or file's last segment (case-insensitive);
// "application/octet-stream" for any other. Pure.
std::string mimeTypeForName(std::string_view keyOrFileName);

}  // namespace velmora::r2
