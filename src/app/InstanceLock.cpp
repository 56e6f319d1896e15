/*
 * Keeps drives apart with flock() on small files that also record the holder's process id. The
 * lock is the truth and the id only a label: acquire() writes the id after it has the exclusive
 * lock, so readers must allow for a moment in which the file is empty or stale. holder() probes
 * with a shared lock that it drops at once, which is why acquire() retries briefly before it
 * reports the lock as held. acquireForDrive() takes three such locks in a fixed order and keeps
 * all or none.
 */
#include "app/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "core/util/FileIO.h"
#include "core/util/Paths.h"
#include "core/util/Text.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

// The id recorded in the open lock file, if it reads as one.
std::optional<pid_t> recordedPid(int fd) {
    char buffer[32] = {};
    ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (got <= 0) return std::nullopt;
    auto text = velmora::text::trimSpacesAndTabs(std::string_view(buffer, static_cast<std::size_t>(got)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    auto value = velmora::text::parseDecimal(text);
    // Zero is refused because callers use it for an unknown id, and anything above the largest
    // 32-bit signed value because the cast could turn it negative.
    if (!value || *value <= 0 || *value > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(*value);
}

// Tries `operation` without blocking for a short while: a reader taking a shared lock for a
// moment (holder()) must not look like a running instance.
bool lockWithRetries(int fd, int operation, std::chrono::milliseconds patience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        if (::flock(fd, operation | LOCK_NB) == 0) return true;
        // Only a lock held elsewhere or an interrupting signal is worth another try. Any other
        // error ends the wait at once, with errno left for the caller.
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The holder writes its id right after it takes the lock; give it that moment.
pid_t waitForRecordedPid(int fd) {
    // Fifty attempts 20 ms apart make about one second at most.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (auto pid = recordedPid(fd)) return *pid;
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

}  // namespace

std::filesystem::path InstanceLock::defaultPath() {
    return paths::runtimeDirectory() / "instance.lock";
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& path) {
    if (!paths::ensurePrivateDirectory(path.parent_path())) {
        return Error{kErrorDomain, kUnavailable, "Cannot create " + path.parent_path().string()};
    }
    // The file is not truncated here, since that would wipe a holder's id before the lock is known
    // to be free. O_CLOEXEC matters because a flock lives as long as any copy of the descriptor,
    // so a program started from here could otherwise keep it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        auto error = fileio::errnoError("open instance lock");
        return Error{kErrorDomain, kUnavailable, error.description};
    }
    if (!lockWithRetries(fd, LOCK_EX, 200ms)) {
        // Saved because later calls may overwrite errno, and put back below for errnoError().
        int lockErrno = errno;
        if (lockErrno != EWOULDBLOCK && lockErrno != EINTR) {
            errno = lockErrno;
            auto error = fileio::errnoError("lock instance lock");
            ::close(fd);
            return Error{kErrorDomain, kUnavailable, error.description};
        }
        pid_t pid = waitForRecordedPid(fd);
        ::close(fd);
        std::string who = pid > 0 ? "pid " + std::to_string(pid) : "another process";
        return Error{kErrorDomain, kHeld, "Velmora is already running (" + who + ")"};
    }
    std::string record = std::to_string(::getpid()) + "\n";
    // Emptied first, as a shorter id would leave the old tail: "99" and a newline written over
    // "12345" would leave a second line "45".
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
        auto error = fileio::errnoError("write instance lock");
        ::close(fd);
        return Error{kErrorDomain, kUnavailable, error.description};
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

std::optional<pid_t> InstanceLock::holder(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // The file is not created here; one that cannot be opened counts as no holder.
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::close(fd);  // closing drops our shared lock
        return std::nullopt;
    }
    pid_t pid = waitForRecordedPid(fd);
    ::close(fd);
    return pid;
}

InstanceLock::~InstanceLock() {
    // The file stays: removing it could split a later starter and a waiting one onto two files.
    ::close(fd_);
}

Result<std::vector<std::unique_ptr<InstanceLock>>> InstanceLock::acquireForDrive() {
    std::vector<std::unique_ptr<InstanceLock>> held;
    // The three paths must differ: flock() also conflicts between two opens within one process.
    const std::filesystem::path paths[] = {defaultPath(), paths::stateDirectory() / "drive.lock",
                                           paths::cacheDirectory() / "drive.lock"};
    for (const auto& path : paths) {
        auto lock = acquire(path);
        if (!lock.ok()) {
            Error error = lock.error();
            // For the state and cache locks the message names the folder and keeps the holder
            // part, such as " (pid 4200)", cut from acquire()'s text.
            if (error.code == kHeld && path != paths[0]) {
                auto holder = error.description.find(" (");
                error.description = "Velmora is already running with the folder " + path.parent_path().string() +
                                    (holder == std::string::npos ? std::string() : error.description.substr(holder));
            }
            // Returning destroys `held`, which releases the locks taken so far.
            return error;
        }
        held.push_back(std::move(lock.value()));
    }
    return held;
}

}  // namespace velmora::app
