#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/mount/Sleeper.h"
#include "app/process/ProcessRunner.h"
#include "core/Error.h"

namespace velmora::mount {

// Error domain of a mount that did not give a volume.
inline constexpr const char* kErrorDomain = "VelmoraMount";
enum ErrorCode : long {
    kMountToolUnavailable = 1,  // the mount program could not be run (description: why)
    kVolumeNotFound = 2,        // the volume did not appear within the checks (description: why, if known)
    kMountTimedOut = 3,         // the mount program did not finish in time
};

// Turns the local WebDAV server into the desktop's volume and removes it again, entirely through
// the system's tools run by the ProcessRunner: on Linux GVfs (`gio`), on macOS Finder, /sbin/mount,
// diskutil and SetFile. The implementation is chosen by the build (MountManager_linux.cpp or
// MountManager_macos.cpp); this contract is the same on both.
//
// The operations take a mount path for the caller's convenience but work on the volume they find
// in the system's mount list. Mounting ends with a link "Velmora-Drive" in the user's desktop
// folder pointing at the volume and, where the platform has it, a custom volume icon; unmounting
// removes the link. Only a symbolic link is ever removed at that place, never a user's own file
// or folder of that name.
//
// Threads: owned by one thread (the drive controller's); every operation blocks it while the
// tools run and during the waits. No lock: two operations must not run at the same time.
class MountManager {
public:
    struct Options {
        // Host name in the volume URL; must resolve to the loopback address.
        std::string hostAlias;
        // Icon given to the volume; skipped when the file does not exist.
        std::filesystem::path iconSource;
        // Folder for the desktop link; empty: the user's desktop folder at the time of use.
        std::filesystem::path desktopDirectory;
        // After the mount command: up to `appearanceChecks` checks, each after `waitStep`.
        int appearanceChecks = 10;
        std::chrono::milliseconds waitStep{500};
        // Limit for one run of the mount command (GVfs has no time-out of its own).
        std::chrono::milliseconds mountTimeout{30000};
        // Limit for one run of any other tool (listing, info, unmount, icon).
        std::chrono::milliseconds toolTimeout{15000};
    };
    // Build's host alias, the platform's icon, the user's desktop folder, 10 checks of 0.5 s.
    static Options defaultOptions();

    // The runner and the sleeper are borrowed and must outlive the manager.
    MountManager(process::ProcessRunner& runner, Sleeper& sleeper);
    MountManager(process::ProcessRunner& runner, Sleeper& sleeper, Options options);
    MountManager(const MountManager&) = delete;
    MountManager& operator=(const MountManager&) = delete;

    // Where the drive's volume is mounted: on Linux the GVfs FUSE path that `gio info` reports
    // for the mount, on macOS the mount point in /sbin/mount's list. Absent when no volume is
    // found, when the tools cannot be run, and on Linux also for a mount whose server does not
    // answer (it has no usable path; unmount() still removes it).
    std::optional<std::filesystem::path> getMountedVolumePath();

    // Mounts the volume URL of `port` (a volume already mounted is unmounted first), waits for
    // the volume to appear, then sets its icon and the desktop link. Fails when the mount tool
    // cannot be run, and when the volume has not appeared by the last check; the description
    // then says why where the tool told (for example "Could not connect to localhost: Connection
    // refused"). `mountPath` is ignored.
    [[nodiscard]] Status mount(std::uint16_t port, const std::filesystem::path& mountPath = {});

    // Force-unmounts the drive's volume if there is one (macOS also the legacy mount point) and
    // removes the desktop link. Absorbs every failure: always succeeds. `mountPath` is ignored.
    [[nodiscard]] Status unmount(const std::filesystem::path& mountPath = {});

    // Whether getMountedVolumePath() finds a volume. `mountPath` is ignored.
    bool isMounted(const std::filesystem::path& mountPath = {});

    // The folder that "open in the file manager" shows: the mounted volume, else `mountPath`.
    std::filesystem::path folderToOpen(const std::filesystem::path& mountPath);

    // "dav://alias:port/Velmora" on Linux, "http://alias:port/Velmora" on macOS.
    std::string volumeUrl(std::uint16_t port) const;

    // Where the volume will appear before it is mounted, for display and as the configured mount
    // path's default: on Linux the GVfs FUSE path of the volume URL under $XDG_RUNTIME_DIR/gvfs,
    // on macOS "/Volumes/Velmora".
    static std::filesystem::path defaultMountPath(const std::string& hostAlias, std::uint16_t port);

    // The desktop folder of the options (or the user's) + "Velmora-Drive".
    std::filesystem::path desktopShortcutPath() const;

    const Options& options() const { return options_; }

private:
    process::ProcessRunner& runner_;
    Sleeper& sleeper_;
    Options options_;
};

}  // namespace velmora::mount
