#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/Error.h"

namespace velmora::app {

// One drive per user: the instance running a drive (tray, `serve` or `mount`) holds an advisory
// lock (flock) on a file in the user's runtime folder, and the file records its process id. The
// kernel drops the lock when the process ends however it ends, so a crashed instance leaves
// nothing that blocks the next one; a stale id in the file means nothing without the lock.
//
// Threads: an InstanceLock is a plain owned resource; the static functions may run anywhere.
class InstanceLock {
public:
    // Error domain of acquire(); kHeld's description names the holder's process id.
    static constexpr const char* kErrorDomain = "VelmoraInstance";
    enum ErrorCode : long { kHeld = 1, kUnavailable = 2 };

    // $XDG_RUNTIME_DIR/velmora/instance.lock.
    static std::filesystem::path defaultPath();

    // Takes the lock without waiting and writes this process's id into the file (its folder is
    // created with mode 700 when missing). Fails with kHeld when another process holds it.
    [[nodiscard]] static Result<std::unique_ptr<InstanceLock>> acquire(const std::filesystem::path& path);

    // The process id of the instance holding the lock at `path`; 0 when one holds it but its id
    // cannot be read; nothing when no process holds it.
    static std::optional<pid_t> holder(const std::filesystem::path& path);

    // Everything one running drive must have to itself: the lock above, and one in each of the
    // state and cache folders, so that two drives never share a journal or a cache even when
    // their runtime folders differ. Fails with the first lock that is held (kHeld) or cannot be
    // taken; nothing stays taken then.
    [[nodiscard]] static Result<std::vector<std::unique_ptr<InstanceLock>>> acquireForDrive();

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace velmora::app
