#include "core/util/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/util/Paths.h"

namespace velmora::fileio {

Error errnoError(const char* operation) {
    int code = errno;
    return Error{"POSIX", code, std::string(operation) + ": " + std::strerror(code)};
}

void startWriteback(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

Result<TemporaryFile> createTemporaryFile(const std::filesystem::path& directory, const std::string& prefix) {
    if (!std::filesystem::is_directory(directory)) paths::ensurePrivateDirectory(directory);
    std::string pattern = (directory / (prefix + "XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return errnoError("create temporary file");
    return TemporaryFile{fd, std::filesystem::path(pattern)};
}

Status writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoError("write");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoError("open");
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error e = errnoError("read");
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

Status writeFileAtomically(const std::filesystem::path& path, const void* data, std::size_t size, unsigned mode) {
    auto parent = path.parent_path();
    auto temp = createTemporaryFile(parent.empty() ? std::filesystem::path(".") : parent, "." + path.filename().string() + ".");
    if (!temp.ok()) return temp.error();
    auto fail = [&](Error e) {
        ::close(temp->fd);
        ::unlink(temp->path.c_str());
        return Status(std::move(e));
    };
    if (auto w = writeAll(temp->fd, data, size); !w.ok()) return fail(w.error());
    if (::fchmod(temp->fd, static_cast<mode_t>(mode)) != 0) return fail(errnoError("chmod"));
    if (::fsync(temp->fd) != 0) return fail(errnoError("fsync"));
    ::close(temp->fd);
    if (std::rename(temp->path.c_str(), path.c_str()) != 0) {
        Error e = errnoError("rename");
        ::unlink(temp->path.c_str());
        return e;
    }
    return {};
}

Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Error{"POSIX", ec.value(), "copy: " + ec.message()};
    return {};
}

}  // namespace velmora::fileio
