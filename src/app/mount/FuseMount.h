#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/Error.h"

namespace velmora::drive {
class DriveState;
}

namespace velmora::mount {

// The drive served to the kernel as a file system (libfuse3), in this process, calling the drive
// state directly. Every program sees what a local disk would give as far as a bucket can hold it:
// files written at any offset into a working copy beside the journal and journaled as a save when
// the program closes them (or syncs them), so a close that returned 0 never loses the save; reads
// from the pending save, the cache or the bucket; renames, deletes and folders through the drive
// state's one path for namespace changes. The modification times programs set are kept with the
// file in the bucket (as a drive property of its folder). Permissions and owners are accepted and
// ignored: every file reads as the mounting user's, 0644, every folder 0755. Symbolic and hard
// links are refused with EPERM, names the bucket cannot hold with EINVAL.
//
// Threads: mount() starts the kernel session's own threads (several requests at a time); the
// object itself belongs to the thread that made it, which calls unmount() and destroys it. The
// drive source is called from the session's threads, once per request: it names the drive that
// serves the request (a settings change may replace the drive while mounted).
class FuseMount {
public:
    using DriveSource = std::function<std::shared_ptr<drive::DriveState>()>;

    struct Options {
        std::filesystem::path mountPoint;  // made when missing; must be empty otherwise
        DriveSource drive;
        // How long unmount() lets programs finish with open files before it detaches the mount
        // lazily (logged).
        std::chrono::milliseconds unmountWait{3000};
    };

    // Mounts and starts serving. A stale mount of an earlier run that ended without unmounting is
    // removed first. Fails (domain "VelmoraMount") when the point cannot be made or is not empty,
    // or when the kernel refused the mount (no /dev/fuse, no fusermount3).
    [[nodiscard]] static Result<std::unique_ptr<FuseMount>> mount(Options options);
    // Unmounts (see unmount()).
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // Unmounts cleanly when nothing holds the file system open; when something still does after
    // Options::unmountWait, detaches it lazily (said in the log). Files still open with unsaved
    // writes are journaled as they stand before the session ends; the programs holding them get
    // ENOTCONN from then on. Idempotent.
    void unmount();
    // Whether the kernel still has the mount (false once unmounted, also from outside).
    bool isMounted() const;
    const std::filesystem::path& mountPoint() const;

    // Removes a mount of the drive at `mountPoint` that no process serves any more (its drive
    // crashed): the kernel answers "Transport endpoint is not connected" there. Anything else at
    // the path is left alone. True when one was removed.
    static bool removeStaleMount(const std::filesystem::path& mountPoint);

    class Session;

private:
    explicit FuseMount(std::unique_ptr<Session> session);
    std::unique_ptr<Session> session_;
};

}  // namespace velmora::mount
