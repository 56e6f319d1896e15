/*
 * Stores an answer in public fields in place of sending it. sendResponse and sendFileResponse take
 * a whole body at once, while beginResponse empties it and sendBodyPiece appends to it. Each of
 * the three that start an answer overwrites the one before.
 */
#include "support/RecordingConnection.h"

#include <unistd.h>

namespace velmora::test {

void RecordingConnection::sendResponse(std::string_view s, const http::ResponseHeaders& h,
                                       std::span<const std::uint8_t> b) {
    ++answers;
    status = s;
    headers = h;
    body.assign(reinterpret_cast<const char*>(b.data()), b.size());
}

void RecordingConnection::sendFileResponse(std::string_view s, const http::ResponseHeaders& h, int fd,
                                           std::uint64_t offset, std::uint64_t length) {
    ++answers;
    status = s;
    headers = h;
    body.clear();
    std::string buffer(65536, '\0');
    while (length > 0) {
        // Reads at an explicit offset, leaving the descriptor's own position alone; after a short
        // read the loop goes on from where it ended.
        ssize_t n = ::pread(fd, buffer.data(), std::min<std::uint64_t>(length, buffer.size()),
                            static_cast<off_t>(offset));
        // End of file or an error leaves the body shorter than `length`.
        if (n <= 0) break;
        body.append(buffer.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
}

bool RecordingConnection::beginResponse(std::string_view s, const http::ResponseHeaders& h, std::uint64_t) {
    ++answers;
    status = s;
    headers = h;
    body.clear();
    return true;
}

bool RecordingConnection::sendBodyPiece(std::span<const std::uint8_t> piece) {
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
}

}  // namespace velmora::test
