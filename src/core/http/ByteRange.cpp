/*
 * Turns a Range header value into inclusive byte positions and formats the matching Content-Range
 * value. parseByteRange gives the same empty result for text it cannot read and for a range
 * outside the file; isUnsatisfiableRange walks the syntax again to tell these apart. The accepted
 * syntax is therefore spelled out twice, and a change to it must be made in both functions.
 */
#include "core/http/ByteRange.h"

#include <algorithm>

#include "core/util/Text.h"

namespace velmora::http {

namespace {

// A decimal integer with an optional "+" and digits only. A "-" cannot reach here: the range
// text is split at every "-" before its pieces are read.
std::optional<std::int64_t> readNumber(std::string_view piece) {
    if (piece.empty() || piece.front() == '-') return std::nullopt;
    auto value = text::parseDecimal(piece);
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

}  // namespace

std::string ByteRange::contentRange() const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(totalSize);
}

std::optional<ByteRange> parseByteRange(std::string_view header, std::int64_t totalSize) {
    constexpr std::string_view kPrefix = "bytes=";
    // substr clamps its count, so a header shorter than the prefix just compares unequal; the
    // later substr(kPrefix.size()) would throw on one.
    if (totalSize <= 0 || header.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    std::string_view rangeText = text::trimSpacesAndTabs(header.substr(kPrefix.size()));

    // Exactly two pieces around exactly one "-": lists ("0-1,5-6") and extra dashes are refused.
    auto dash = rangeText.find('-');
    if (dash == std::string_view::npos || rangeText.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    std::string_view first = rangeText.substr(0, dash);
    std::string_view second = rangeText.substr(dash + 1);

    // Suffix form, counted from the end: for 100 bytes, "bytes=-30" gives 70-99 and "bytes=-500"
    // is held at 0-99. A lone "-" fails because readNumber refuses empty text.
    if (first.empty()) {
        auto suffix = readNumber(second);
        if (!suffix) return std::nullopt;
        // totalSize > 0 and suffix >= 0, so the subtraction cannot overflow.
        return ByteRange{std::max<std::int64_t>(0, totalSize - *suffix), totalSize - 1, totalSize};
    }

    auto start = readNumber(first);
    if (!start) return std::nullopt;
    if (second.empty()) {
        if (*start >= totalSize) return std::nullopt;
        return ByteRange{*start, totalSize - 1, totalSize};
    }

    auto end = readNumber(second);
    if (!end) return std::nullopt;
    if (*start >= totalSize || *end < *start) return std::nullopt;
    // An end past the file is cut, not refused: "bytes=90-200" of 100 bytes becomes 90-99.
    return ByteRange{*start, std::min(*end, totalSize - 1), totalSize};
}

bool isUnsatisfiableRange(std::string_view header, std::int64_t totalSize) {
    constexpr std::string_view kPrefix = "bytes=";
    if (header.substr(0, kPrefix.size()) != kPrefix) return false;
    std::string_view rangeText = text::trimSpacesAndTabs(header.substr(kPrefix.size()));
    auto dash = rangeText.find('-');
    // The suffix form has no start to compare, so it never counts as unsatisfiable.
    if (dash == 0 || dash == std::string_view::npos || rangeText.find('-', dash + 1) != std::string_view::npos)
        return false;
    auto start = readNumber(rangeText.substr(0, dash));
    std::string_view second = rangeText.substr(dash + 1);
    // A reversed range counts as unreadable, so "bytes=500-400" of 100 bytes gives false although
    // 500 is past the end.
    if (!start || (!second.empty() && (!readNumber(second) || *readNumber(second) < *start))) return false;
    return *start >= totalSize;
}

}  // namespace velmora::http
