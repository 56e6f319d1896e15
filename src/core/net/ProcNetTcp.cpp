/*
 * Finds which user owns a client socket by scanning the text of the kernel's TCP table row by row.
 * Each row is split at blanks, its two address columns are compared with the wanted endpoints, and
 * the uid column of the first match is parsed. It works on views into the caller's text, so
 * nothing is copied except the list of fields.
 */
#include "core/net/ProcNetTcp.h"

#include <cstring>
#include <string>
#include <vector>

namespace velmora::net {
namespace {

std::optional<std::uint32_t> readHexWord(std::string_view text) {
    // Eight hex digits fill 32 bits exactly, so the shifts below cannot lose a digit. "1F90" gives
    // 8080.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        std::uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else
            return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}

// "0100007F:1F90" as the kernel prints `endpoint`.
bool sameEndpoint(std::string_view field, const TcpEndpoint& endpoint) {
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view address = field.substr(0, colon);
    auto port = readHexWord(field.substr(colon + 1));
    if (!port || *port != endpoint.port) return false;
    std::size_t words = endpoint.isV6 ? 4 : 1;
    if (address.size() != words * 8) return false;
    for (std::size_t i = 0; i < words; ++i) {
        auto printed = readHexWord(address.substr(i * 8, 8));
        std::uint32_t raw;
        std::memcpy(&raw, endpoint.address.data() + i * 4, 4);
        if (!printed || *printed != raw) return false;
    }
    return true;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<uid_t> findSocketOwnerInProcNetTcp(std::string_view table, const TcpEndpoint& server,
                                                 const TcpEndpoint& client) {
    std::size_t start = 0;
    while (start < table.size()) {
        std::size_t end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        std::string_view line = table.substr(start, end - start);
        start = end + 1;
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        auto f = fields(line);
        // The uid is the eighth column, so shorter lines are passed over. The title line is long
        // enough but fails the next test, because its address columns hold no colon.
        if (f.size() < 8) continue;
        if (!sameEndpoint(f[1], client) || !sameEndpoint(f[2], server)) continue;
        std::string_view uidText = f[7];
        // The endpoints already matched here, so an unreadable uid ends the search without an
        // owner instead of trying later rows.
        if (uidText.empty() || uidText.size() > 10) return std::nullopt;
        unsigned long long uid = 0;
        for (char c : uidText) {
            if (c < '0' || c > '9') return std::nullopt;
            uid = uid * 10 + static_cast<unsigned long long>(c - '0');
        }
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

}  // namespace velmora::net
