#pragma once

#include <cstdint>
#include <string>

namespace velmora::config {

// Where the mounted volume appears by default when the server listens on `port`. Linux: the GVfs
// FUSE view of the server's root, with the drive's folder in it,
// "$XDG_RUNTIME_DIR/gvfs/dav:host=<host alias>,port=<port>,ssl=false/Velmora"; macOS: "/Volumes/Velmora".
std::string defaultMountPath(std::uint16_t port);

// Whether two texts are canonically equivalent Unicode (composed and decomposed forms of the same
// characters are equal). Texts that are not UTF-8 compare byte by byte.
bool canonicallyEqual(const std::string& a, const std::string& b);

}  // namespace velmora::config
