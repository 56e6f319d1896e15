/*
 * Builds request bodies that a transport pulls piece by piece, from memory or from a file, and
 * supplies the common transfer errors and the header lookup. The read and rewind functions of a
 * body share one position on the heap, so a rewind takes effect at the next read, even through a
 * copy of the body. File failures come back as errors and are never mistaken for the end of the
 * body.
 */
#include "core/net/HttpTransport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/net/CurlError.h"
#include "core/util/FileIO.h"
#include "core/util/Text.h"

namespace velmora::net {

BodySource BodySource::fromMemory(std::span<const std::uint8_t> bytes) {
    auto position = std::make_shared<std::size_t>(0);
    BodySource source;
    source.size = bytes.size();
    source.read = [bytes, position](std::uint8_t* buffer, std::size_t capacity) -> Result<std::size_t> {
        // With 10 bytes and a capacity of 4, successive reads return 4, 4, 2 and then 0, which
        // marks the end.
        std::size_t count = std::min(capacity, bytes.size() - *position);
        if (count > 0) std::memcpy(buffer, bytes.data() + *position, count);
        *position += count;
        return count;
    };
    source.rewind = [position]() -> Status {
        *position = 0;
        return Status::success();
    };
    return source;
}

namespace {
// Owned through a shared pointer by both functions of a file body, so the descriptor closes when
// the last of them is gone.
struct FileCursor {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t done = 0;
    int fd = -1;
    ~FileCursor() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

BodySource BodySource::fromFile(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
    auto cursor = std::make_shared<FileCursor>();
    cursor->path = path;
    cursor->offset = offset;
    cursor->length = length;
    BodySource source;
    source.size = length;
    source.read = [cursor](std::uint8_t* buffer, std::size_t capacity) -> Result<std::size_t> {
        if (cursor->fd < 0) {
            cursor->fd = ::open(cursor->path.c_str(), O_RDONLY | O_CLOEXEC);
            if (cursor->fd < 0) return fileio::errnoError("open");
        }
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, cursor->length - cursor->done));
        std::size_t got = 0;
        while (got < want) {
            // Reading at an explicit offset leaves the descriptor's own position unused, so
            // rewinding only has to reset `done` and can keep the file open.
            ssize_t n = ::pread(cursor->fd, buffer + got, want - got,
                                static_cast<off_t>(cursor->offset + cursor->done + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fileio::errnoError("read");
            }
            // `length` was already announced as the body's size, so an early end of file must be
            // an error, not a short body.
            if (n == 0) return Error{"POSIX", EIO, "File shrank while it was being sent: " + cursor->path.string()};
            got += static_cast<std::size_t>(n);
        }
        // Advances only after the whole piece was read; a failed read leaves the position where it
        // was.
        cursor->done += got;
        return got;
    };
    source.rewind = [cursor]() -> Status {
        cursor->done = 0;
        return Status::success();
    };
    return source;
}

Error firstByteTimeoutError(std::chrono::milliseconds timeout) {
    return Error{kCurlErrorDomain, static_cast<long>(CURLE_OPERATION_TIMEDOUT),
                 "The bucket did not answer within " + std::to_string(timeout.count()) + " ms"};
}

Error cancelledError() {
    return Error{kCurlErrorDomain, static_cast<long>(CURLE_ABORTED_BY_CALLBACK), "The transfer was cancelled"};
}

std::optional<std::string> TransportResponse::header(std::string_view name) const {
    std::string wanted = text::toLowerAscii(name);
    for (const auto& [key, value] : headers) {
        if (text::toLowerAscii(key) == wanted) return value;
    }
    return std::nullopt;
}

}  // namespace velmora::net
