#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/Error.h"
#include "core/util/FileIO.h"

namespace velmora::http {

// A request body that stays in memory while small and moves to a spool file once it grows past a
// threshold, so a large upload never has to fit in memory. The spool file belongs to the body and
// is removed with it, unless a handler takes it over with moveTo() (a rename instead of a copy).
// Bytes for the spool file are gathered into large writes: the network hands them over in small
// pieces, and a system call per piece would cost more than the copy.
//
// Not thread-safe: one owner at a time (the connection while it reads, then the request's handler).
class RequestBody {
public:
    // An empty in-memory body that never spools.
    RequestBody() = default;
    // An empty body that spools into `spoolDirectory` once it holds more than `threshold` bytes,
    // through `files` (empty: the real file system).
    RequestBody(std::filesystem::path spoolDirectory, std::size_t threshold, fileio::FileSystem* files = nullptr);
    explicit RequestBody(std::vector<std::uint8_t> bytes);
    ~RequestBody();

    RequestBody(RequestBody&& other) noexcept;
    RequestBody& operator=(RequestBody&& other) noexcept;
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;

    [[nodiscard]] Status append(const std::uint8_t* data, std::size_t size);
    // Cuts the body to its first `size` bytes (no effect when it is not longer).
    [[nodiscard]] Status truncate(std::uint64_t size);
    // Replaces the whole content with `bytes` (kept in memory).
    void assign(std::vector<std::uint8_t> bytes);

    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool isSpooled() const { return fd_ >= 0; }

    // The bytes of an in-memory body; empty for a spooled one.
    const std::vector<std::uint8_t>& memoryBytes() const { return memory_; }
    // The spool file of a spooled body (the last gathered bytes may not be written to it yet).
    const std::filesystem::path& filePath() const { return path_; }
    // Reads the whole body into memory, wherever it lives. For small bodies and tests.
    [[nodiscard]] Result<std::vector<std::uint8_t>> readAll() const;
    // Writes the body into `destination` (created or replaced) and flushes it: a rename for a
    // spooled body (a copy when `destination` is on another file system), a write for an in-memory
    // one. The body is empty afterwards. On failure nothing is left at `destination`.
    [[nodiscard]] Status moveTo(const std::filesystem::path& destination);

private:
    void reset() noexcept;
    Status writeGathered();
    void startWritebackIfDue();

    std::filesystem::path spoolDirectory_;
    std::size_t threshold_ = SIZE_MAX;
    fileio::FileSystem* files_ = &fileio::systemFileSystem();
    std::vector<std::uint8_t> memory_;    // the whole body while small
    std::vector<std::uint8_t> gathered_;  // spooled bytes not written to the file yet
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t fileBytes_ = 0;       // written to the spool file so far
    std::uint64_t writebackStart_ = 0;  // the disk writes of everything before this have begun
};

}  // namespace velmora::http
