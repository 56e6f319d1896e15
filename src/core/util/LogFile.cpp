/*
 * Keeps a log file open between calls and moves it aside once it is full, and writes single report
 * files. Each append first decides on rotation, then checks that the path still names the open
 * file, then opens one if needed, and only then writes. Those checks rest on the size and file
 * identity that open() records, so every new descriptor has to come from there. Report writing
 * uses none of that state and shares only the write loop.
 */
#include "core/util/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::log {
namespace fs = std::filesystem;

namespace {

// A write may take only part of the text, so the rest is tried again, as is a call interrupted by
// a signal. After another error the remainder is dropped without a word to the caller.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

fs::path numbered(const fs::path& path, int n) {
    return fs::path(path.string() + "." + std::to_string(n));
}

}  // namespace

RotatingLogFile::RotatingLogFile(fs::path path, std::uint64_t maxBytes, int keep)
    : path_(std::move(path)), maxBytes_(maxBytes), keep_(std::max(keep, 0)) {
    open();
}

RotatingLogFile::~RotatingLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

void RotatingLogFile::open() {
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // when the path itself is a symbolic link. Mode 0600 applies only when the file is created
    // here.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    size_ = 0;
    struct stat info {};
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0) {
        // An existing file's bytes count towards the limit, so a restart does not give it a fresh
        // allowance.
        size_ = static_cast<std::uint64_t>(info.st_size);
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }
}

// A renamed or deleted file stays writable through its descriptor, so only comparing device and
// inode shows that the path now leads elsewhere.
bool RotatingLogFile::stillAtPath() const {
    struct stat info {};
    return ::stat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

void RotatingLogFile::rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    if (keep_ == 0) {
        fs::remove(path_, ec);
    } else {
        fs::remove(numbered(path_, keep_), ec);
        // Goes from the highest number down so that no file is overwritten before it has moved:
        // with keep_ 3, .3 is removed, .2 becomes .3, .1 becomes .2, then the file becomes .1.
        // Missing numbers only set `ec`, which is ignored.
        for (int n = keep_ - 1; n >= 1; --n) fs::rename(numbered(path_, n), numbered(path_, n + 1), ec);
        fs::rename(path_, numbered(path_, 1), ec);
    }
    open();
}

void RotatingLogFile::append(std::string_view text) {
    // With a limit of 100 and 90 bytes written, 10 more still fit and 11 rotate. An empty file is
    // never rotated, so a text longer than the limit is written whole.
    if (size_ > 0 && size_ + text.size() > maxBytes_) rotate();
    // A file removed or renamed by someone else (or its folder made anew) is begun again.
    if (fd_ >= 0 && !stillAtPath()) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) open();
    if (fd_ < 0) return;
    writeAll(fd_, text);
    size_ += text.size();
}

fs::path writeReport(const fs::path& directory, std::string_view prefix, std::string_view text, int keep) {
    // Keeps names apart when one process writes several reports within the same second; O_EXCL
    // below refuses a name that already exists.
    static std::atomic<unsigned> sequence{0};
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    const fs::path file = directory / (std::string(prefix) + "-" + stamp + "-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(++sequence) + ".txt");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {};
    writeAll(fd, text);
    ::close(fd);

    // The oldest beyond `keep` go; names sort by time within each prefix, so compare the times.
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> reports;
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        if (entry.path().extension() != ".txt" || !entry.is_regular_file(ec)) continue;
        reports.emplace_back(entry.last_write_time(ec), entry.path());
    }
    // Reports of every prefix count together, and at least one is kept. With `keep` 50 and 52
    // files, the two with the oldest modification times go.
    if (reports.size() > static_cast<std::size_t>(std::max(keep, 1))) {
        std::sort(reports.begin(), reports.end());
        std::size_t excess = reports.size() - static_cast<std::size_t>(std::max(keep, 1));
        for (std::size_t i = 0; i < excess; ++i) {
            // Equal times are ordered by path, which could place the new report among the oldest;
            // it is spared so that the returned path stays good.
            if (reports[i].second != file) fs::remove(reports[i].second, ec);
        }
    }
    return file;
}

}  // namespace velmora::log
