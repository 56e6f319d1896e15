#pragma once

#include <cstdint>

namespace velmora::cache {

// A cached file opened for reading; owns its descriptor (closed on destruction). The bytes stay
// readable through the descriptor even if the entry is replaced or removed meanwhile.
class CachedFile {
public:
    CachedFile(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
    ~CachedFile();
    CachedFile(CachedFile&& other) noexcept;
    CachedFile& operator=(CachedFile&& other) noexcept;
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace velmora::cache
