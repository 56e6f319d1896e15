/*
 * Checks, cleans and parses text without keeping any state. The UTF-8 checks and the XML clean-up
 * share one decoder, which moves the index forward on success and on failure alike, so their loops
 * need no step of their own and always end. The number parsers test for overflow before they
 * multiply, and report bad input as an absent value rather than a partial one. Letter case is
 * folded for ASCII only.
 */
#include "core/util/Text.h"

#include <cstdint>
#include <limits>

namespace velmora::text {

namespace {

// The code point that starts at s[i], advancing i past it; absent (i past the bad byte) when the
// bytes there are not UTF-8: a bad lead or continuation byte, a cut-off sequence, an overlong
// form, a surrogate or a value past U+10FFFF.
std::optional<std::uint32_t> nextCodePoint(std::string_view bytes, std::size_t& i) {
    // Read as unsigned bytes, because plain char may be signed and bytes from 0x80 up would then
    // compare as negative.
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t n = bytes.size();
    std::uint8_t c = s[i];
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t len;
    std::uint32_t cp;
    // The lead byte's high bits give the length and its low bits begin the value. For E2 82 AC the
    // length is 3 and the value grows from 0x2 to 0x82 to 0x20AC, the euro sign.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        ++i;
        return std::nullopt;
    }
    if (i + len > n) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) {
            // Only the lead byte is skipped, not the whole expected length, so a good character
            // right after a broken sequence is still read.
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Each length has a smallest value it may carry: C0 80 decodes to 0 in two bytes and is
    // refused as overlong.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

// The mask ignores the plane and the lowest bit, so it catches the last two code points of every
// plane: 0x1FFFF & 0xFFFE is 0xFFFE.
bool isNoncharacter(std::uint32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (!nextCodePoint(bytes, i)) return false;
    }
    return true;
}

// An empty name passes, as the loop finds nothing to refuse; callers that need a non-empty name
// must check that themselves.
bool isStorableName(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        auto cp = nextCodePoint(name, i);
        if (!cp || *cp < 0x20 || *cp == 0x7F || isNoncharacter(*cp)) return false;
    }
    return true;
}

std::string xmlSafeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        auto cp = nextCodePoint(text, i);
        bool allowed = cp && (*cp >= 0x20 || *cp == '\t' || *cp == '\n' || *cp == '\r') && *cp != 0xFFFE && *cp != 0xFFFF;
        if (allowed) {
            // Copies the original bytes from `start` to where the decoder stopped, so accepted
            // characters need no encoding again.
            out.append(text.substr(start, i - start));
        } else {
            // One replacement for each bad byte: a text ending in the cut-off E2 82 gets two. Each
            // takes three bytes, so the result can outgrow the reserved size.
            out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
        }
    }
    return out;
}

std::string oneLine(std::string_view text) {
    std::string line(text.substr(0, text.find_first_of("\r\n")));
    // Counted in bytes: a line of 201 becomes its first 197 plus three dots, 200 in all.
    if (line.size() > 200) line = line.substr(0, 197) + "...";
    return line;
}

std::string_view trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Does not depend on the locale, and leaves the bytes of multi-byte UTF-8 characters as they are.
std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    return toLowerAscii(s.substr(0, prefix.size())) == toLowerAscii(prefix);
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" is refused, while "%41" gives 4 * 16 + 1 =
        // 65, the letter A. A plus sign is not an escape and stays a plus.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]);
        int lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked only once everything is decoded, because one character may be spread over several
    // escapes, as in %C3%A9.
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

std::optional<long long> parseDecimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    unsigned long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Leaves room for any next digit, so the multiplication cannot wrap. The bound lies well
        // above the signed range, so no valid number is lost here.
        if (value > (std::numeric_limits<unsigned long long>::max() - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (negative) {
        // The negative side reaches one further than the positive: a magnitude of 2^63 is accepted
        // here but refused below.
        if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1) return std::nullopt;
        // 2^63 does not fit a long long, so one is taken off before the conversion and again after
        // the negation. Zero is kept apart because value - 1 would wrap.
        return value == 0 ? 0LL : -static_cast<long long>(value - 1) - 1;
    }
    if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(value);
}

std::optional<std::uint64_t> parseByteSize(std::string_view s) {
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    // The text must begin with a digit, so a sign or a leading space makes it absent.
    if (digits == 0) return std::nullopt;
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        auto digit = static_cast<std::uint64_t>(s[i] - '0');
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    // What follows the digits must match a unit in full: "10 MiB" leaves "mib" and gives 10 *
    // 1048576 = 10485760, while "1.5 GB" leaves ".5 gb" and is refused.
    std::string unit = toLowerAscii(trimSpacesAndTabs(s.substr(digits)));
    static const std::pair<const char*, std::uint64_t> kUnits[] = {
        {"", 1},
        {"b", 1},
        {"kb", 1000ull},
        {"mb", 1000ull * 1000},
        {"gb", 1000ull * 1000 * 1000},
        {"tb", 1000ull * 1000 * 1000 * 1000},
        {"kib", 1ull << 10},
        {"mib", 1ull << 20},
        {"gib", 1ull << 30},
        {"tib", 1ull << 40},
    };
    for (const auto& [name, factor] : kUnits) {
        if (unit != name) continue;
        // Dividing the maximum by the factor tests the product without computing it, so a size too
        // large is absent rather than wrapped to a small one.
        if (number > UINT64_MAX / factor) return std::nullopt;
        return number * factor;
    }
    return std::nullopt;
}

}  // namespace velmora::text
