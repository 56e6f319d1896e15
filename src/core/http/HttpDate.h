#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velmora::http {

// Reads an HTTP date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT" (surrounding spaces
// allowed; the day name is not checked against the date). Anything else reads as nothing, as a
// recipient of a date it cannot read must treat it (a condition on it is then ignored).
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

}  // namespace velmora::http
