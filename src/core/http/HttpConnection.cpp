/*
 * Holds the parts of answering that do not depend on the kind of connection: copying a file range
 * into a streamed body through sendBodyPiece, and building the text of a response head.
 */
#include "core/http/HttpConnection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace velmora::http {

// Reads at most 1 MiB at a time. pread leaves the descriptor's file position alone, and a short
// read just advances offset and length by what came.
bool HttpConnection::sendBodyFileRange(int fd, std::uint64_t offset, std::uint64_t length) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)));
    while (length > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the bytes promised are not there: the peer sees a short body
        if (!sendBodyPiece({buffer.data(), static_cast<std::size_t>(n)})) return false;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return true;
}

std::string renderResponseHead(std::string_view status, const ResponseHeaders& headers, std::uint64_t bodyLength) {
    std::string head;
    head.reserve(256);
    head.append("HTTP/1.1 ").append(status).append("\r\n");
    // The lookup is case-sensitive, so "content-length" would not count and a second length line
    // would follow.
    bool hasLength = headers.count("Content-Length") > 0;
    for (const auto& [name, value] : headers) {
        // Dropped because the fixed "Connection: close" is appended at the end.
        if (name == "Connection") continue;
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (!hasLength) head.append("Content-Length: ").append(std::to_string(bodyLength)).append("\r\n");
    head.append("Connection: close\r\n\r\n");
    return head;
}

}  // namespace velmora::http
