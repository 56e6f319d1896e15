#pragma once

#include <cstdint>
#include <string>

namespace velmora::app {

// A byte count as the Storage tab shows it: "0 B" .. "1023 B", then "%.1f KB", "%.1f MB" and from
// 2^30 bytes "%.2f GB", always with "." as decimal separator, whatever the user's locale.
std::string formatSize(std::int64_t bytes);

}  // namespace velmora::app
