#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velmora::log {

// An append-only log file that is rotated by size: when the next line would take it past
// `maxBytes`, file.{keep-1} becomes file.{keep}, ..., file becomes file.1 (the oldest beyond
// `keep` is removed) and a new file is begun; so is one when the file at `path` was removed or
// replaced meanwhile. Mode 600. Failures are absorbed: a file that cannot
// be opened or renamed loses lines, never the caller's work.
//
// Not thread-safe: the log serialises its calls.
class RotatingLogFile {
public:
    RotatingLogFile(std::filesystem::path path, std::uint64_t maxBytes, int keep);
    ~RotatingLogFile();
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Appends `text` (whole lines, with their newlines).
    void append(std::string_view text);

    const std::filesystem::path& path() const { return path_; }

private:
    void open();
    void rotate();
    bool stillAtPath() const;

    std::filesystem::path path_;
    std::uint64_t maxBytes_;
    int keep_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Writes `text` to a new file "<prefix>-<UTC time>-<pid>-<n>.txt" in `directory` (mode 600),
// then removes the oldest "*.txt" files there beyond `keep`. Returns the file written, or an
// empty path when it could not be written.
std::filesystem::path writeReport(const std::filesystem::path& directory, std::string_view prefix,
                                  std::string_view text, int keep);

}  // namespace velmora::log
