/*
 * Moves hand the descriptor over and leave -1 behind, which the destructor skips, so each
 * descriptor is closed once.
 */
#include "core/cache/CachedFile.h"

#include <unistd.h>

namespace velmora::cache {

CachedFile::~CachedFile() {
    if (fd_ >= 0) ::close(fd_);
}

CachedFile::CachedFile(CachedFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), hold_(std::move(other.hold_)) {
    other.fd_ = -1;
}

CachedFile& CachedFile::operator=(CachedFile&& other) noexcept {
    if (this != &other) {
        // The file held until now must be closed before its number is overwritten.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        hold_ = std::move(other.hold_);
        other.fd_ = -1;
    }
    return *this;
}

}  // namespace velmora::cache
