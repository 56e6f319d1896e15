/*
 * Turns the mount settings into concrete paths and a look when asked, filling each empty setting
 * with its fallback. Nothing is cached, so a later call can give another answer.
 */
#include "app/mount/MountOptions.h"

#include <system_error>

#include "app/mount/MountCommands.h"
#include "core/util/Paths.h"

namespace velmora::mount {

std::filesystem::path MountOptions::desktopShortcutPath() const {
    std::filesystem::path folder = desktopDirectory.empty() ? userDesktopDirectory() : desktopDirectory;
    return folder / std::string(kDesktopShortcutName);
}

std::filesystem::path MountOptions::homeLinkPath() const {
    return (homeDirectory.empty() ? paths::homeDirectory() : homeDirectory) / kHomeLinkName;
}

DriveLook MountOptions::currentLook() const {
    return look ? look() : DriveLook{};
}

std::filesystem::path MountOptions::iconFor(const DriveLook& chosen) const {
    // Any other value, "automatic" included, selects no variant and ends at iconSource, which is
    // returned without a check that it exists.
    const std::filesystem::path* variant = chosen.icon == "black"   ? &blackIcon
                                           : chosen.icon == "white" ? &whiteIcon
                                                                    : nullptr;
    // With the error code, a failed file check falls back instead of throwing.
    std::error_code ec;
    if (variant && !variant->empty() && std::filesystem::is_regular_file(*variant, ec)) return *variant;
    return iconSource;
}

}  // namespace velmora::mount
