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
// Writes a temporary file beside `path`, flushes it and renames it over `path`.
[[nodiscard]] Status writeFileAtomically(const std::filesystem::path& path, const void* data, std::size_t size,
                                         unsigned mode = 0600);
[[nodiscard]] Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velmora::fileio
