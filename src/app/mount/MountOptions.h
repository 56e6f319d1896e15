#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace velmora::mount {

// Error domain of a mount that did not give a volume.
inline constexpr const char* kErrorDomain = "VelmoraMount";
enum ErrorCode : long {
    kMountToolUnavailable = 1,  // the mount program could not be run (description: why)
    kVolumeNotFound = 2,        // the volume did not appear within the checks (description: why, if known)
    kMountTimedOut = 3,         // the mount program did not finish in time
};

// Settings of a mount; MountManager::defaultOptions() gives the platform's.
struct MountOptions {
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

    // desktopDirectory (or the user's desktop folder) + "Velmora-Drive".
    std::filesystem::path desktopShortcutPath() const;
};

}  // namespace velmora::mount
