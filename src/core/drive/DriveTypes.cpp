/*
 * Builds drive errors, recognises the keys the drive keeps for itself, and turns modification
 * times into text and back. Both writers split a time into whole seconds and a nine-digit, never
 * negative fraction; parseModifiedProperty accepts only that shape inside the same XML tags and
 * adds the two parts up again.
 */
#include "core/drive/DriveTypes.h"

#include <charconv>
#include <cstdio>

namespace velmora::drive {

Error driveError(long code, std::string description) {
    return Error{kDriveErrorDomain, code, std::move(description)};
}

bool isPropertiesKey(const std::string& path) {
    std::string_view name = path;
    // One trailing slash is dropped first, so a folder-style path is judged by its last name, not
    // by an empty segment.
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name == kPropertiesName;
}

bool isSafetyNetKey(std::string_view path) {
    const std::string_view folder = kSafetyNetFolder;
    if (!path.starts_with(folder)) return false;
    // The prefix must end at a segment boundary: ".velmora" and ".velmora/x" match,
    // ".velmora-properties" does not.
    return path.size() == folder.size() || path[folder.size()] == '/';
}

namespace {
constexpr std::string_view kModifiedOpen = "<V:modified xmlns:V=\"urn:velmora\">";
constexpr std::string_view kModifiedClose = "</V:modified>";
}  // namespace

std::string modifiedTimeMetadataValue(std::chrono::system_clock::time_point when) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    auto seconds = nanos / 1'000'000'000;
    auto rest = nanos % 1'000'000'000;
    // Division truncates toward zero, so times before the epoch need a borrow: -1.5 s splits into
    // -1 and -500000000, then becomes "-2.500000000", meaning -2 s plus 0.5 s.
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%lld.%09lld", static_cast<long long>(seconds), static_cast<long long>(rest));
    return buffer;
}

std::string modifiedPropertyValue(std::chrono::system_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    long long seconds = ns / 1'000'000'000;
    long long fraction = ns % 1'000'000'000;
    if (fraction < 0) {
        fraction += 1'000'000'000;
        seconds -= 1;
    }
    char number[48];
    std::snprintf(number, sizeof number, "%lld.%09lld", seconds, fraction);
    return std::string(kModifiedOpen) + number + std::string(kModifiedClose);
}

std::optional<std::chrono::system_clock::time_point> parseModifiedProperty(const std::string& value) {
    std::string_view text = value;
    if (!text.starts_with(kModifiedOpen) || !text.ends_with(kModifiedClose)) return std::nullopt;
    text = text.substr(kModifiedOpen.size(), text.size() - kModifiedOpen.size() - kModifiedClose.size());
    const auto dot = text.find('.');
    // Exactly nine characters must follow the dot, because the fraction is read as a plain count
    // of nanoseconds: "1.5" would otherwise give 5 ns.
    if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return std::nullopt;
    long long seconds = 0;
    long long fraction = 0;
    auto [secondsEnd, secondsError] = std::from_chars(text.data(), text.data() + dot, seconds);
    auto [fractionEnd, fractionError] = std::from_chars(text.data() + dot + 1, text.data() + text.size(), fraction);
    // from_chars stops quietly at the first non-digit and accepts a minus sign, hence the checks
    // on both end pointers and on the fraction's sign.
    if (secondsError != std::errc{} || secondsEnd != text.data() + dot || fractionError != std::errc{} ||
        fractionEnd != text.data() + text.size() || fraction < 0)
        return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                        std::chrono::nanoseconds(fraction)));
}

}  // namespace velmora::drive
