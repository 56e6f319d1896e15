/*
 * Supplies the fallback that streams part of a file through sendBodyPiece, and builds the text of
 * a response head. The head and announcedLength look up "Content-Length" by the same exact
 * spelling, so a handler's own value replaces the body length in both; keep the two in step.
 */
#include "core/http/HttpConnection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/util/Text.h"

namespace velmora::http {

// Reads at an explicit offset, so the descriptor's own file position is neither used nor moved.
// The buffer is at most 1 MiB, and a zero length returns true without reading.
bool HttpConnection::sendBodyFileRange(int fd, std::uint64_t offset, std::uint64_t length) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)));
    while (length > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the bytes promised are not there: the peer sees a short body
        if (!sendBodyPiece({buffer.data(), static_cast<std::size_t>(n)})) return false;
        // Advances by what was read, not by what was wanted, since pread may return fewer bytes;
        // the next pass asks for the rest.
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return true;
}

namespace {

// Framing headers are the server's own; a handler's spelling of them never reaches the peer.
bool isFramingHeader(std::string_view name) {
    std::string lower = text::toLowerAscii(name);
    // Only the exact spelling "Content-Length" passes, which lets a handler announce a length
    // other than that of the body it sends.
    return lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive" ||
           (lower == "content-length" && name != "Content-Length");
}

}  // namespace

std::uint64_t announcedLength(const ResponseHeaders& headers, std::uint64_t bodyLength) {
    auto it = headers.find("Content-Length");
    if (it == headers.end()) return bodyLength;
    std::uint64_t value = 0;
    for (char c : it->second) {
        if (c < '0' || c > '9') return bodyLength;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string renderResponseHead(std::string_view status, const ResponseHeaders& headers, std::uint64_t bodyLength,
                               bool keepOpen) {
    std::string head;
    head.reserve(256);
    head.append("HTTP/1.1 ").append(status).append("\r\n");
    // The map's keys are case-sensitive: a handler's "content-length" leaves this false and is
    // dropped in the loop, so the computed length is written instead and the head carries just
    // one.
    bool hasLength = headers.count("Content-Length") > 0;
    for (const auto& [name, value] : headers) {
        if (isFramingHeader(name)) continue;
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (!hasLength) head.append("Content-Length: ").append(std::to_string(bodyLength)).append("\r\n");
    // HTTP/1.1 connections persist by default, so only closing has to be announced.
    if (!keepOpen) head.append("Connection: close\r\n");
    head.append("\r\n");
    return head;
}

}  // namespace velmora::http
