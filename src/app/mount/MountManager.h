#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/mount/MountBackend.h"
#include "app/mount/MountOptions.h"
#include "app/mount/Sleeper.h"
#include "app/process/ProcessRunner.h"
#include "core/Error.h"

namespace velmora::mount {

// Turns the local WebDAV server into the desktop's volume and removes it again, entirely through
// the system's tools run by a ProcessRunner: on Linux GVfs (GvfsMount), on macOS Finder
// (FinderMount). The build picks the platform's backend (MountManager_linux.cpp or
// MountManager_macos.cpp); this contract is the same on both.
//
// The operations take a mount path for the caller's convenience but work on the volume they find
// in the system's mount list. Mounting ends with a link "Velmora-Drive" in the user's desktop
// folder pointing at the volume and, where the platform has it, a custom volume icon; unmounting
// removes the link. Only a symbolic link is ever removed there, never a user's own file or folder.
//
// Threads: owned by one thread (the drive controller's); every operation blocks it while the
// tools run and during the waits. No lock: two operations must not run at the same time.
class MountManager {
public:
    using Options = MountOptions;
    // The build's host alias, the platform's icon, the user's desktop folder, 10 checks of 0.5 s.
    static Options defaultOptions();

    // The platform's backend over `runner` and `sleeper`, which are borrowed and must outlive
    // the manager.
    MountManager(process::ProcessRunner& runner, Sleeper& sleeper);
    MountManager(process::ProcessRunner& runner, Sleeper& sleeper, Options options);
    // A given backend (tests of callers, or a platform chosen at run time).
    explicit MountManager(std::unique_ptr<MountBackend> backend);
    MountManager(const MountManager&) = delete;
    MountManager& operator=(const MountManager&) = delete;

    // Where the drive's volume is mounted: on Linux the GVfs FUSE path that `gio info` reports
    // for the mount, on macOS the mount point in /sbin/mount's list. Absent when no volume is
    // found, when the tools cannot be run, and on Linux also for a mount whose server does not
    // answer (it has no usable path; unmount() still removes it).
    std::optional<std::filesystem::path> getMountedVolumePath();

    // Mounts the volume URL of `port` (a volume already mounted is unmounted first), waits for
    // the volume to appear, then sets its icon and the desktop link. Fails (domain
    // "VelmoraMount", see ErrorCode) when the mount tool cannot be run, and when the volume has
    // not appeared by the last check; the description then says why where the tool told (for
    // example "Could not connect to localhost: Connection refused"). `mountPath` is ignored.
    [[nodiscard]] Status mount(std::uint16_t port, const std::filesystem::path& mountPath = {});

    // Unmounts the drive's volume if there is one (macOS: forced, also the legacy mount point;
    // Linux: only the mount of the exact volume URL of the last mount(), its port and base path,
    // forced only when GVfs says busy; any other mount stays) and removes the desktop link.
    // Absorbs every failure: always succeeds. `mountPath` is ignored.
    [[nodiscard]] Status unmount(const std::filesystem::path& mountPath = {});

    // Whether getMountedVolumePath() finds a volume. `mountPath` is ignored.
    bool isMounted(const std::filesystem::path& mountPath = {});

    // The folder that "open in the file manager" shows: the mounted volume, else `mountPath`.
    std::filesystem::path folderToOpen(const std::filesystem::path& mountPath);

    // "dav://alias:port/Velmora" on Linux, "http://alias:port/Velmora" on macOS.
    std::string volumeUrl(std::uint16_t port) const;

    // Where the volume will appear, before it is mounted, for display and as the default of the
    // configured mount path: on Linux the GVfs FUSE path of the volume URL under
    // $XDG_RUNTIME_DIR/gvfs, on macOS "/Volumes/Velmora".
    static std::filesystem::path defaultMountPath(const std::string& hostAlias, std::uint16_t port);

private:
    std::unique_ptr<MountBackend> backend_;
};

}  // namespace velmora::mount
