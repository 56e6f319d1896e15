/*
 * Extracts mount points, volume URLs, local paths and error messages from the text that the mount
 * tools print. The parsers work on lines that are views into the caller's buffer, and copy what
 * they return into strings of its own. Lines that do not fit the expected shape are skipped, so
 * unexpected output leads to an empty result and not to an error. No program is run and no state
 * is kept here.
 */
#include "app/mount/MountListing.h"

#include <algorithm>
#include <array>

#include "core/util/Text.h"

namespace velmora::mount {
namespace {

// The views borrow from `text`, which must outlive them. Because the loop runs while `start <=
// size()`, empty text yields one empty line and a trailing newline yields a final empty one;
// callers have to tolerate both.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string_view stripCarriageReturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Host part of a URI authority ("user@host:port", "[::1]:port"), lower-cased, brackets removed.
std::string hostOf(std::string_view authority) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        // An unclosed bracket gives an empty host, which findDriveUrlsInGioMountList skips.
        if (close == std::string_view::npos) return {};
        return text::toLowerAscii(authority.substr(1, close - 1));
    }
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
    return text::toLowerAscii(authority);
}

// Port of a URI authority, `fallback` when it names none; absent when it does not read.
std::optional<std::uint16_t> portOf(std::string_view authority, std::uint16_t fallback) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::size_t close = authority.rfind(']');
    std::size_t colon = authority.rfind(':');
    // A colon before the closing bracket belongs to the IPv6 address: "[::1]" returns `fallback`,
    // while "[::1]:8080" returns 8080.
    if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return fallback;
    std::string_view digits = authority.substr(colon + 1);
    // At most five digits keep `value` at 99999 or below, so it cannot overflow before the range
    // check; "70000" is then refused there.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::string> findDriveInMountListing(std::string_view output) {
    if (!text::isValidUtf8(output)) return std::nullopt;
    static constexpr std::array<std::string_view, 3> kMarkers{"127.0.0.1", "localhost", "Velmora"};
    static constexpr std::string_view kOn = " on ";
    for (std::string_view line : splitLines(output)) {
        bool candidate = std::any_of(kMarkers.begin(), kMarkers.end(),
                                     [&](std::string_view marker) { return line.find(marker) != line.npos; });
        if (!candidate) continue;
        std::size_t first = line.find(kOn);
        if (first == std::string_view::npos) continue;
        std::string_view piece = line.substr(first + kOn.size());
        if (std::size_t second = piece.find(kOn); second != std::string_view::npos) piece = piece.substr(0, second);
        if (std::size_t options = piece.find(" ("); options != std::string_view::npos) piece = piece.substr(0, options);
        piece = text::trimSpacesAndTabs(piece);
        if (piece.empty()) continue;
        return std::string(piece);
    }
    return std::nullopt;
}

std::vector<std::string> findDriveUrlsInGioMountList(std::string_view output, std::string_view hostAlias,
                                                     std::optional<std::uint16_t> port) {
    const std::string alias = hostOf(hostAlias);
    std::vector<std::string> urls;
    for (std::string_view line : splitLines(output)) {
        line = text::trimSpacesAndTabs(stripCarriageReturn(line));
        // Trimming comes first, so entries indented below another item are found too.
        if (line.rfind("Mount(", 0) != 0) continue;
        // The last arrow is used because the mount's display name, which stands before it, may
        // contain " -> " itself.
        std::size_t arrow = line.rfind(" -> ");
        if (arrow == std::string_view::npos) continue;
        std::string_view uri = text::trimSpacesAndTabs(line.substr(arrow + 4));
        std::string_view scheme;
        for (std::string_view prefix : {std::string_view("dav://"), std::string_view("davs://")}) {
            if (uri.rfind(prefix, 0) == 0) scheme = prefix;
        }
        if (scheme.empty()) continue;
        std::string_view rest = uri.substr(scheme.size());
        // With no "/" after the host, find returns npos and the whole rest is the authority;
        // `path` is then empty and counts as the server's root.
        std::string_view authority = rest.substr(0, rest.find('/'));
        std::string host = hostOf(authority);
        if (host.empty()) continue;
        if (host != "127.0.0.1" && host != "localhost" && host != "::1" && host != alias) continue;
        std::string_view path = rest.substr(authority.size());
        // GVfs records a mount at the highest folder of the server that still speaks WebDAV, so
        // the drive's mount of /Velmora is listed as the server's root.
        bool drivesBase = path.empty() || path == "/" || path == "/Velmora" || path == "/Velmora/";
        if (!drivesBase) continue;
        // A port that does not read is an empty optional, which differs from every wanted port, so
        // the entry is skipped. An entry without a port is compared by its scheme's default, 443
        // or 80.
        if (port && portOf(authority, scheme == "davs://" ? 443 : 80) != *port) continue;
        std::string url = std::string(scheme) + std::string(authority) + "/Velmora";
        // Entries for "/" and "/Velmora" on one authority produce the same URL; keeping it once
        // lets unmount() handle that mount once.
        if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
    }
    return urls;
}

std::optional<std::string> findLocalPathInGioInfo(std::string_view output) {
    static constexpr std::string_view kKey = "local path: ";
    for (std::string_view line : splitLines(output)) {
        line = stripCarriageReturn(line);
        if (line.rfind(kKey, 0) != 0) continue;
        std::string_view path = text::trimSpacesAndTabs(line.substr(kKey.size()));
        // An empty or relative path does not end the search; a later "local path: " line can still
        // supply the result.
        if (!path.empty() && path.front() == '/') return std::string(path);
    }
    return std::nullopt;
}

std::string gioErrorMessage(std::string_view standardError) {
    std::string_view lastGio;
    std::string_view lastAny;
    for (std::string_view line : splitLines(standardError)) {
        line = text::trimSpacesAndTabs(stripCarriageReturn(line));
        if (line.empty()) continue;
        lastAny = line;
        if (line.rfind("gio: ", 0) == 0) lastGio = line.substr(5);
    }
    // With no "gio: " line, the last non-blank line serves as the message. If there is none
    // either, the result is empty and attemptMount reports the exit status instead.
    if (lastGio.empty()) return std::string(lastAny);
    // "<location>: <message>"; a location is a URI or a path and has no ": " of its own.
    if (std::size_t colon = lastGio.find(": "); colon != std::string_view::npos) {
        std::string_view location = lastGio.substr(0, colon);
        if (location.find("://") != std::string_view::npos || location.rfind('/', 0) == 0) {
            return std::string(lastGio.substr(colon + 2));
        }
    }
    return std::string(lastGio);
}

// GvfsMount::unmount() forces the unmount on the strength of this answer, after a nonzero exit
// status; it passes standard error and standard output joined together.
bool saysBusy(std::string_view standardError) {
    return text::toLowerAscii(standardError).find("busy") != std::string::npos;
}

}  // namespace velmora::mount
