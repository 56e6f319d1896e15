#pragma once

#include <string_view>

namespace velmora::log {

// Writes one diagnostic line to standard output, whole and flushed (lines from different threads
// never interleave). Never pass a secret here.
void line(std::string_view text);

}  // namespace velmora::log
