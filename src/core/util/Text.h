#pragma once

#include <cstdint>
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

// A size in bytes: a whole number, optionally followed (with or without a space) by a unit: KB,
// MB, GB, TB (powers of 1000) or KiB, MiB, GiB, TiB (powers of 1024), or B; units compared without
// case. Absent for anything else or a value past 2^64.
std::optional<std::uint64_t> parseByteSize(std::string_view s);

}  // namespace velmora::text
