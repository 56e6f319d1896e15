#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

bool isValidUtf8(std::string_view bytes);
std::string_view trimSpacesAndTabs(std::string_view s);
std::string toLowerAscii(std::string_view s);
bool startsWithIgnoringCase(std::string_view s, std::string_view prefix);

// Decodes %XX escapes. Absent when an escape is malformed or the result is not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view s);

// Reads "[+-]digits" as a decimal integer; absent for anything else (or on overflow).
std::optional<long long> parseDecimal(std::string_view s);

}  // namespace velmora::text
