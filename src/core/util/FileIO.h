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

// The operations that make a save durable, behind one interface so that tests can make any of
// them fail the way a full or failing disk does (ENOSPC, EIO, EXDEV). This class performs them
// on the real file system; a test derives from it and overrides what it breaks. Stateless here,
// so safe from any thread.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // As createTemporaryFile.
    [[nodiscard]] virtual Result<TemporaryFile> createTemporary(const std::filesystem::path& directory,
                                                                const std::string& prefix);
    [[nodiscard]] virtual Status write(int fd, const void* data, std::size_t size);
    [[nodiscard]] virtual Status sync(int fd);
    [[nodiscard]] virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to);
    [[nodiscard]] virtual Status link(const std::filesystem::path& from, const std::filesystem::path& to);
    [[nodiscard]] virtual Status remove(const std::filesystem::path& path);
    [[nodiscard]] virtual Status syncDirectory(const std::filesystem::path& directory);

    // Made of the operations above.
    // Flushes the file's content to the disk.
    [[nodiscard]] Status syncFile(const std::filesystem::path& path);
    // A temporary file beside `path`, written, flushed and renamed over it; nothing is left behind
    // on failure.
    [[nodiscard]] Status writeFileAtomically(const std::filesystem::path& path, const void* data, std::size_t size,
                                             unsigned mode = 0600);
    // Copies `from` into `to` (created or replaced, mode 600) in bounded pieces and flushes it;
    // on failure `to` is removed.
    [[nodiscard]] Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to);
};

// The real file system.
FileSystem& systemFileSystem();

}  // namespace velmora::fileio
