/*
 * Performs file operations with POSIX calls and std::filesystem and hands failures back as Error
 * values holding the errno. Several free functions just pass their arguments to the one instance
 * from systemFileSystem(). In FileSystem, the composed operations such as writeFileAtomically and
 * copyFile are built on the virtual members, so an override in a derived class takes effect inside
 * them too. They close the descriptors they open on success and on failure alike.
 */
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
    // Must be read first: building the string may allocate and change errno. Callers likewise call
    // this before any cleanup.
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
    return systemFileSystem().createTemporary(directory, prefix);
}

Status writeAll(int fd, const void* data, std::size_t size) { return systemFileSystem().write(fd, data, size); }

bool isDiskFull(const Error& error) {
    return error.domain == "POSIX" && (error.code == ENOSPC || error.code == EDQUOT);
}

Result<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path) {
    return systemFileSystem().readFile(path);
}

Status writeFileAtomically(const std::filesystem::path& path, const void* data, std::size_t size, unsigned mode) {
    return systemFileSystem().writeFileAtomically(path, data, size, mode);
}

Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    // Goes to std::filesystem directly, so overrides in a class derived from FileSystem do not
    // affect it, and it does not flush the copy.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Error{"POSIX", ec.value(), "copy: " + ec.message()};
    return {};
}

FileSystem& systemFileSystem() {
    static FileSystem system;
    return system;
}

Result<TemporaryFile> FileSystem::createTemporary(const std::filesystem::path& directory, const std::string& prefix) {
    // An existing folder is left alone here, because ensurePrivateDirectory would also change its
    // mode. If a missing one cannot be made, mkostemp fails below and reports it.
    if (std::error_code ec; !std::filesystem::is_directory(directory, ec)) paths::ensurePrivateDirectory(directory);
    // mkostemp replaces the six X in place, so afterwards the string holds the real name: prefix
    // "up-" might give "up-a1B2c3".
    std::string pattern = (directory / (prefix + "XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return errnoError("create temporary file");
    return TemporaryFile{fd, std::filesystem::path(pattern)};
}

Result<int> FileSystem::open(const std::filesystem::path& path, int flags, unsigned mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) return fd;
        if (errno != EINTR) return errnoError((flags & O_CREAT) ? "create" : "open");
    }
}

void FileSystem::close(int fd) { ::close(fd); }

Result<std::size_t> FileSystem::read(int fd, void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return errnoError("read");
    }
}

Status FileSystem::write(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        // The system may take fewer bytes than asked: with size 10 and n 4, p moves on by 4 and
        // the loop writes the remaining 6.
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

Status FileSystem::sync(int fd) { return ::fsync(fd) == 0 ? Status() : Status(errnoError("fsync")); }

Status FileSystem::truncate(int fd, std::uint64_t size) {
    // ftruncate leaves the offset where it was. Without the lseek, cutting 100 bytes to 40 and
    // writing on at offset 100 would leave 60 zero bytes between.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        ::lseek(fd, static_cast<off_t>(size), SEEK_SET) != static_cast<off_t>(size))
        return errnoError("truncate");
    return {};
}

namespace {

FileStatus statusOf(const struct stat& info) {
    FileStatus status;
    status.regular = S_ISREG(info.st_mode);
    status.directory = S_ISDIR(info.st_mode);
    status.size = static_cast<std::uint64_t>(info.st_size);
    status.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return status;
}

}  // namespace

Result<FileStatus> FileSystem::status(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errnoError("stat");
    return statusOf(info);
}

Result<FileStatus> FileSystem::status(const std::filesystem::path& path) {
    struct stat info {};
    // lstat describes a link itself, so for a symbolic link both `regular` and `directory` are
    // false.
    if (::lstat(path.c_str(), &info) != 0) return errnoError("stat");
    return statusOf(info);
}

Result<std::vector<DirectoryEntry>> FileSystem::list(const std::filesystem::path& directory) {
    std::error_code ec;
    std::vector<DirectoryEntry> entries;
    // A failed increment also turns the iterator into the end, so ec is checked after the loop; on
    // an error the names gathered so far are dropped.
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec: an entry whose type cannot be read is listed as no directory instead
        // of failing the whole listing. is_directory follows links, so a link to a folder counts
        // as a folder.
        std::error_code typeError;
        entries.push_back(DirectoryEntry{it->path().filename().string(), it->is_directory(typeError)});
    }
    if (ec) return Error{"POSIX", ec.value(), "list folder: " + ec.message()};
    return entries;
}

Status FileSystem::createDirectories(const std::filesystem::path& directory) {
    if (paths::ensurePrivateDirectory(directory)) return {};
    return Error{"POSIX", EACCES, "create folder: " + directory.string()};
}

Status FileSystem::removeAll(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Error{"POSIX", ec.value(), "remove: " + ec.message()};
    return {};
}

Status FileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? Status() : Status(errnoError("rename"));
}

Status FileSystem::link(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::link(from.c_str(), to.c_str()) == 0 ? Status() : Status(errnoError("link"));
}

Status FileSystem::remove(const std::filesystem::path& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? Status() : Status(errnoError("unlink"));
}

Status FileSystem::syncDirectory(const std::filesystem::path& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errnoError("open folder");
    // The error is built before the close, which could change errno.
    Status synced = ::fsync(fd) == 0 ? Status() : Status(errnoError("sync folder"));
    ::close(fd);
    return synced;
}

Result<std::vector<std::uint8_t>> FileSystem::readFile(const std::filesystem::path& path) {
    auto fd = open(path, O_RDONLY);
    if (!fd.ok()) return fd.error();
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[65536];
    for (;;) {
        auto n = read(*fd, buffer, sizeof buffer);
        if (!n.ok()) {
            close(*fd);
            return n.error();
        }
        if (*n == 0) break;
        out.insert(out.end(), buffer, buffer + *n);
    }
    close(*fd);
    return out;
}

bool FileSystem::exists(const std::filesystem::path& path) { return status(path).ok(); }

Status FileSystem::syncFile(const std::filesystem::path& path) {
    auto fd = open(path, O_RDONLY);
    if (!fd.ok()) return fd.error();
    Status synced = sync(*fd);
    close(*fd);
    return synced;
}

Status FileSystem::writeFileAtomically(const std::filesystem::path& path, const void* data, std::size_t size,
                                       unsigned mode) {
    auto parent = path.parent_path();
    // The temporary file sits in the same folder because rename cannot cross file systems. For the
    // path "state.json" the parent is empty, so "." is used, and the temporary name begins
    // ".state.json.".
    auto temp = createTemporary(parent.empty() ? std::filesystem::path(".") : parent, "." + path.filename().string() + ".");
    if (!temp.ok()) return temp.error();
    // Usable only while the descriptor is open: after the close below, its number may already
    // belong to a file of another thread, so a failed rename does its own cleanup.
    auto fail = [&](Error e) {
        close(temp->fd);
        (void)remove(temp->path);
        return Status(std::move(e));
    };
    if (auto w = write(temp->fd, data, size); !w.ok()) return fail(w.error());
    // The temporary file starts with mode 600; fchmod sets the exact mode, which the umask does
    // not narrow.
    if (::fchmod(temp->fd, static_cast<mode_t>(mode)) != 0) return fail(errnoError("chmod"));
    // Flushed before the rename, or a crash could leave the final name on a file whose content
    // never reached the disk.
    if (auto s = sync(temp->fd); !s.ok()) return fail(s.error());
    close(temp->fd);
    if (auto renamed = rename(temp->path, path); !renamed.ok()) {
        (void)remove(temp->path);
        return renamed;
    }
    return {};
}

Status FileSystem::copyFile(const std::filesystem::path& from, const std::filesystem::path& to, bool flush) {
    // Source first: if it cannot be opened, `to` has not been truncated yet.
    auto in = open(from, O_RDONLY);
    if (!in.ok()) return in.error();
    auto out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!out.ok()) {
        close(*in);
        return out.error();
    }
    Status result;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        auto n = read(*in, buffer.data(), buffer.size());
        if (!n.ok()) {
            result = n.error();
            break;
        }
        if (*n == 0) {
            // A failed flush counts as a failed copy, so it also leads to the removal below.
            if (flush) result = sync(*out);
            break;
        }
        if (result = write(*out, buffer.data(), *n); !result.ok()) break;
    }
    close(*in);
    close(*out);
    if (!result.ok()) (void)remove(to);
    return result;
}

}  // namespace velmora::fileio
