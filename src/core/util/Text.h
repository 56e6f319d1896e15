#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

bool isValidUtf8(std::string_view bytes);
// Whether a name can be stored in the bucket and shown back: valid UTF-8 without control
// characters (U+0000-U+001F, U+007F) or noncharacters (U+FDD0-U+FDEF, U+xxFFFE, U+xxFFFF).
bool isStorableName(std::string_view name);
// `text` with everything XML 1.0 cannot carry (invalid UTF-8, control characters other than tab,
// line feed and carriage return, U+FFFE and U+FFFF) replaced by U+FFFD.
std::string xmlSafeText(std::string_view text);
std::string_view trimSpacesAndTabs(std::string_view s);
// The first line of `text`, at most 200 bytes (longer ones end in "...").
std::string oneLine(std::string_view text);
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
