#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace velmora::mount {

// Error domain of a mount that did not give a volume.
inline constexpr const char* kErrorDomain = "VelmoraMount";
enum ErrorCode : long {
    kMountToolUnavailable = 1,  // the mount program could not be run (description: why)
    kVolumeNotFound = 2,        // the volume did not appear within the checks (description: why, if known)
    kMountTimedOut = 3,         // the mount program did not finish in time
};

// How the user wants the drive to look (the configuration's driveIcon and homeLink).
struct DriveLook {
    std::string icon = "automatic";  // "automatic" (the application's icon), "black" or "white"
    bool homeLink = false;           // keep ~/Velmora pointing at the mounted volume
};

// Name of the link to the mounted volume in the user's home folder.
inline constexpr const char* kHomeLinkName = "Velmora";

// Settings of a mount; MountManager::defaultOptions() gives the platform's.
struct MountOptions {
    // Host name in the volume URL; must resolve to the loopback address.
    std::string hostAlias;
    // Icon given to the volume and the desktop link for driveIcon "automatic"; skipped when the
    // file does not exist.
    std::filesystem::path iconSource;
    // Icons for driveIcon "black" and "white"; an empty or missing one falls back to iconSource.
    std::filesystem::path blackIcon;
    std::filesystem::path whiteIcon;
    // Folder for the home link; empty: the user's home folder at the time of use.
    std::filesystem::path homeDirectory;
    // The look, asked at each mount (the user changes it while the drive runs); empty: the
    // automatic icon and no home link.
    std::function<DriveLook()> look;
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
    // homeDirectory (or the user's home folder) + "Velmora".
    std::filesystem::path homeLinkPath() const;
    // The look now (DriveLook{} without `look`).
    DriveLook currentLook() const;
    // The icon file for `look`: blackIcon or whiteIcon when chosen and present, else iconSource.
    std::filesystem::path iconFor(const DriveLook& look) const;
};

}  // namespace velmora::mount
