#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Error.h"

namespace velmora::fileio {

// Small POSIX file helpers that report failures as Error values (domain "NSPOSIXErrorDomain"-like
// "POSIX", code = errno, description = strerror text with the operation).

Error errnoError(const char* operation);

struct TemporaryFile {
    int fd = -1;
    std::filesystem::path path;
};
// Creates a new file with mode 600 and a unique name starting with `prefix` in `directory`
// (created with mode 700 when missing). The caller owns the descriptor.
[[nodiscard]] Result<TemporaryFile> createTemporaryFile(const std::filesystem::path& directory,
                                                        const std::string& prefix);

[[nodiscard]] Status writeAll(int fd, const void* data, std::size_t size);
// Asks the system to start writing that range of the file to the disk now, without waiting, so a
// later fsync has less left to do. A hint: where it is not supported nothing happens.
void startWriteback(int fd, std::uint64_t offset, std::uint64_t length);
[[nodiscard]] Result<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path);
// Whether a file operation failed for want of space (ENOSPC, or the user's quota: EDQUOT).
bool isDiskFull(const Error& error);
// Writes a temporary file beside `path`, flushes it and renames it over `path`.
[[nodiscard]] Status writeFileAtomically(const std::filesystem::path& path, const void* data, std::size_t size,
                                         unsigned mode = 0600);
[[nodiscard]] Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// What the file system says of a path (a symbolic link is not followed) or of an open file.
struct FileStatus {
    bool regular = false;
    bool directory = false;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;  // the modification time, in nanoseconds since the epoch
};

// A name in a folder, as listed.
struct DirectoryEntry {
    std::string name;
    bool directory = false;
};

// Every operation by which the drive writes its files (the upload journal, the file cache,
// downloads and the work files of re-encryption), and the reads that go with them, behind one
// interface so that tests can make any of them fail the way a full or failing disk does (ENOSPC,
// EIO, EXDEV) or lose what a crash would. This class performs them on the real file system; a
// test derives from it and overrides what it breaks. Failures are Error values of the domain
// "POSIX" with errno as code; EINTR is retried. Stateless here, so safe from any thread.
//
// What is durable: written bytes once sync() of the file returned, a name made, renamed or removed
// in a folder once syncDirectory() of that folder returned. Nothing else survives a crash for sure.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // --- Open files ---
    // As createTemporaryFile.
    [[nodiscard]] virtual Result<TemporaryFile> createTemporary(const std::filesystem::path& directory,
                                                                const std::string& prefix);
    // open(2) with these flags (O_CLOEXEC is added); a file made by O_CREAT gets `mode`. The caller
    // owns the descriptor and gives it back with close().
    [[nodiscard]] virtual Result<int> open(const std::filesystem::path& path, int flags, unsigned mode = 0600);
    virtual void close(int fd);
    // Up to `size` bytes from the file's offset; 0 at its end.
    [[nodiscard]] virtual Result<std::size_t> read(int fd, void* buffer, std::size_t size);
    // All `size` bytes, at the file's offset.
    [[nodiscard]] virtual Status write(int fd, const void* data, std::size_t size);
    // Cuts (or extends) the file to `size` bytes and moves its offset there.
    [[nodiscard]] virtual Status truncate(int fd, std::uint64_t size);
    // Flushes the file's content to the disk.
    [[nodiscard]] virtual Status sync(int fd);
    [[nodiscard]] virtual Result<FileStatus> status(int fd);

    // --- Names ---
    [[nodiscard]] virtual Result<FileStatus> status(const std::filesystem::path& path);
    // The names in a folder, "." and ".." left out, in no particular order.
    [[nodiscard]] virtual Result<std::vector<DirectoryEntry>> list(const std::filesystem::path& directory);
    // The folder and any missing parent, mode 700 (the folder's mode is set even when it existed).
    [[nodiscard]] virtual Status createDirectories(const std::filesystem::path& directory);
    [[nodiscard]] virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to);
    [[nodiscard]] virtual Status link(const std::filesystem::path& from, const std::filesystem::path& to);
    // A file (not a folder); one that is not there is no failure.
    [[nodiscard]] virtual Status remove(const std::filesystem::path& path);
    // A file, or a folder with everything in it; one that is not there is no failure.
    [[nodiscard]] virtual Status removeAll(const std::filesystem::path& path);
    // Makes the names made, renamed or removed in the folder durable.
    [[nodiscard]] virtual Status syncDirectory(const std::filesystem::path& directory);

    // --- Made of the operations above ---
    [[nodiscard]] Result<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path);
    // Flushes the file's content to the disk.
    [[nodiscard]] Status syncFile(const std::filesystem::path& path);
    // A temporary file beside `path`, written, flushed and renamed over it; nothing is left behind
    // on failure. The folder is not flushed: the caller does that when the name must last.
    [[nodiscard]] Status writeFileAtomically(const std::filesystem::path& path, const void* data, std::size_t size,
                                             unsigned mode = 0600);
    // Copies `from` into `to` (created or replaced, mode 600) in bounded pieces and, with `flush`,
    // flushes it; on failure `to` is removed.
    [[nodiscard]] Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                                  bool flush = true);
    // Whether status() of the path succeeds.
    [[nodiscard]] bool exists(const std::filesystem::path& path);
};

// The real file system.
FileSystem& systemFileSystem();

}  // namespace velmora::fileio
