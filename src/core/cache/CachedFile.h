#pragma once

#include <cstdint>
#include <memory>

namespace velmora::cache {

// A cached file opened for reading; owns its descriptor (closed on destruction). The bytes stay
// readable through the descriptor even if the entry is replaced or removed meanwhile. While it
// lives, the cache does not evict the entry it came from (`hold` marks it as being read).
class CachedFile {
public:
    CachedFile(int fd, std::uint64_t size, std::shared_ptr<void> hold = {}) noexcept
        : fd_(fd), size_(size), hold_(std::move(hold)) {}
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
    std::shared_ptr<void> hold_;
};

}  // namespace velmora::cache
