/*
 * Stores a request body in one of two forms, told apart by fd_: wholly in memory_, or in a spool
 * file followed by the tail still in gathered_. append switches from the first to the second when
 * the threshold is passed, and file writes go on from the descriptor's current position. For a
 * spooled body size_ is fileBytes_ plus gathered_, so whatever needs the complete file, such as
 * truncate and moveTo, calls writeGathered first.
 */
#include "core/http/RequestBody.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/util/FileIO.h"

namespace velmora::http {

RequestBody::RequestBody(std::filesystem::path spoolDirectory, std::size_t threshold, fileio::FileSystem* files)
    : spoolDirectory_(std::move(spoolDirectory)),
      threshold_(threshold),
      files_(files ? files : &fileio::systemFileSystem()) {}

// memory_ is declared before size_ and so initialized first; its size is read after the bytes have
// moved in. The default threshold keeps such a body from spooling.
RequestBody::RequestBody(std::vector<std::uint8_t> bytes) : memory_(std::move(bytes)), size_(memory_.size()) {}

RequestBody::~RequestBody() { reset(); }

RequestBody::RequestBody(RequestBody&& other) noexcept
    : spoolDirectory_(std::move(other.spoolDirectory_)),
      threshold_(other.threshold_),
      files_(other.files_),
      memory_(std::move(other.memory_)),
      gathered_(std::move(other.gathered_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      size_(other.size_),
      fileBytes_(other.fileBytes_),
      writebackStart_(other.writebackStart_) {
    // Without this the source's destructor would close the descriptor and delete the file that now
    // belong to this body.
    other.fd_ = -1;
    other.size_ = 0;
    other.path_.clear();
    other.memory_.clear();
}

RequestBody& RequestBody::operator=(RequestBody&& other) noexcept {
    if (this != &other) {
        // Releases this body's own spool file before its descriptor and path are overwritten. On
        // self-assignment it would destroy the content, hence the check above.
        reset();
        spoolDirectory_ = std::move(other.spoolDirectory_);
        threshold_ = other.threshold_;
        files_ = other.files_;
        memory_ = std::move(other.memory_);
        gathered_ = std::move(other.gathered_);
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        size_ = other.size_;
        fileBytes_ = other.fileBytes_;
        writebackStart_ = other.writebackStart_;
        other.fd_ = -1;
        other.size_ = 0;
        other.path_.clear();
        other.memory_.clear();
    }
    return *this;
}

// Drops the content but keeps the directory, threshold and file system, so the body can be filled
// again.
void RequestBody::reset() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    path_.clear();
    memory_.clear();
    gathered_.clear();
    gathered_.shrink_to_fit();
    size_ = 0;
    fileBytes_ = 0;
    writebackStart_ = 0;
}

namespace {
constexpr std::size_t kGatherSize = 1u << 20;
constexpr std::uint64_t kWritebackStep = 8u << 20;
}

// Every spooled body ends in an fsync before it is acknowledged; starting the disk writes as the
// bytes arrive leaves that fsync little to wait for.
Status RequestBody::writeGathered() {
    if (gathered_.empty()) return {};
    auto written = files_->write(fd_, gathered_.data(), gathered_.size());
    if (written.ok()) {
        fileBytes_ += gathered_.size();
        startWritebackIfDue();
    }
    // Cleared after a failure too, so the unwritten bytes are gone and a retry cannot bring them
    // back. The capacity stays for the next round.
    gathered_.clear();
    return written;
}

void RequestBody::startWritebackIfDue() {
    // writebackStart_ must not pass fileBytes_, or this unsigned difference would wrap. With 1 MiB
    // writes from an empty file, writeback first starts at 8 MiB, then at 16 MiB.
    if (fileBytes_ - writebackStart_ < kWritebackStep) return;
    fileio::startWriteback(fd_, writebackStart_, fileBytes_ - writebackStart_);
    writebackStart_ = fileBytes_;
}

Status RequestBody::append(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    // Exactly the threshold still fits: with a threshold of 100 and 60 bytes held, 40 more stay in
    // memory and 41 more spool.
    if (fd_ < 0 && memory_.size() + size > threshold_) {
        auto file = files_->createTemporary(spoolDirectory_, "body-");
        if (!file.ok()) return file.error();
        fd_ = file->fd;
        path_ = file->path;
        // The bytes held so far go first, so the file begins with the start of the body.
        if (auto written = files_->write(fd_, memory_.data(), memory_.size()); !written.ok()) return written;
        fileBytes_ = memory_.size();
        memory_.clear();
        memory_.shrink_to_fit();
    }
    // The direct write needs an empty gathered_; otherwise these bytes would land in the file
    // ahead of earlier ones.
    if (fd_ >= 0 && gathered_.empty() && size >= kGatherSize) {
        // Already large: written as it is, without gathering.
        if (auto written = files_->write(fd_, data, size); !written.ok()) return written;
        fileBytes_ += size;
        startWritebackIfDue();
    } else if (fd_ >= 0) {
        if (gathered_.capacity() == 0) gathered_.reserve(kGatherSize);
        gathered_.insert(gathered_.end(), data, data + size);
        if (gathered_.size() >= kGatherSize) {
            if (auto written = writeGathered(); !written.ok()) return written;
        }
    } else {
        memory_.insert(memory_.end(), data, data + size);
    }
    size_ += size;
    return {};
}

Status RequestBody::truncate(std::uint64_t size) {
    if (size >= size_) return {};
    if (fd_ >= 0) {
        if (auto written = writeGathered(); !written.ok()) return written;
        // ftruncate does not move the file position, so without the seek the next write would
        // leave a gap of zeros.
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::lseek(fd_, 0, SEEK_END) < 0)
            return fileio::errnoError("truncate");
        fileBytes_ = size;
        // Keeps the start of the next writeback inside the shortened file.
        writebackStart_ = std::min(writebackStart_, size);
    } else {
        memory_.resize(size);
    }
    size_ = size;
    return {};
}

// The bytes stay in memory even above the threshold, until a later append spools them.
void RequestBody::assign(std::vector<std::uint8_t> bytes) {
    std::filesystem::path dir = spoolDirectory_;
    std::size_t threshold = threshold_;
    reset();
    spoolDirectory_ = std::move(dir);
    threshold_ = threshold;
    memory_ = std::move(bytes);
    size_ = memory_.size();
}

Result<std::vector<std::uint8_t>> RequestBody::readAll() const {
    if (fd_ < 0) return memory_;
    auto bytes = fileio::readFile(path_);
    // The file holds the earlier bytes, so the gathered tail goes after them.
    if (bytes.ok()) bytes->insert(bytes->end(), gathered_.begin(), gathered_.end());
    return bytes;
}

Status RequestBody::moveTo(const std::filesystem::path& destination) {
    if (fd_ >= 0) {
        if (auto written = writeGathered(); !written.ok()) return written;
        // Synced before the rename, so the destination name does not appear ahead of flushed
        // content.
        if (auto synced = files_->sync(fd_); !synced.ok()) return synced;
        if (auto renamed = files_->rename(path_, destination); !renamed.ok()) {
            if (renamed.error().code != EXDEV) return renamed;
            // Another file system: a copy, flushed like the spool file was.
            if (auto copied = files_->copyFile(path_, destination); !copied.ok()) return copied;
        } else {
            // The file now lives at the destination. With an empty path, reset closes the
            // descriptor and removes nothing; after a copy the path is kept, so reset deletes the
            // spool file.
            path_.clear();
        }
        reset();
        return {};
    }
    auto written = files_->writeFileAtomically(destination, memory_.data(), memory_.size());
    if (!written.ok()) return written;
    reset();
    return {};
}

}  // namespace velmora::http
