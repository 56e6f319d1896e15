// The drive through Finder: an AppleScript command has Finder mount the http:// volume URL, the
// system's mount list shows where it went, diskutil removes it and SetFile marks its icon.
#include <system_error>

#include "BuildSettings.h"
#include "app/mount/DesktopShortcut.h"
#include "app/mount/MountCommands.h"
#include "app/mount/MountListing.h"
#include "app/mount/MountManager.h"

namespace velmora::mount {
namespace fs = std::filesystem;

namespace {

Result<process::ProcessOutput> runCommand(process::ProcessRunner& runner, const Command& command,
                                          std::chrono::milliseconds timeout) {
    process::RunOptions options;
    options.timeout = timeout;
    return runner.run(command.program, command.arguments, options);
}

}  // namespace

MountManager::Options MountManager::defaultOptions() {
    Options options;
    options.hostAlias = build::kHostAlias;
    options.iconSource = macos::kApplicationIcon;
    return options;
}

fs::path MountManager::defaultMountPath(const std::string&, std::uint16_t) { return macos::kDefaultMountPoint; }

std::string MountManager::volumeUrl(std::uint16_t port) const { return macos::volumeUrl(options_.hostAlias, port); }

std::optional<fs::path> MountManager::getMountedVolumePath() {
    auto listing = runCommand(runner_, macos::listMounts(), options_.toolTimeout);
    if (!listing.ok()) return std::nullopt;
    if (auto path = findDriveInMountListing(listing->standardOutput)) return fs::path(*path);
    return std::nullopt;
}

Status MountManager::mount(std::uint16_t port, const fs::path&) {
    if (getMountedVolumePath()) {
        (void)unmount();
        sleeper_.sleepFor(options_.waitStep);
    }

    // Finder's answer is not examined: the mount list tells the outcome. A script that runs past
    // the time-out is killed, but Finder may still finish the mount, so the checks go on.
    auto script = runCommand(runner_, macos::mountVolume(options_.hostAlias, port), options_.mountTimeout);
    if (!script.ok() && script.error().code != process::kTimedOut) {
        return Error{kErrorDomain, kMountToolUnavailable, script.error().description};
    }

    std::optional<fs::path> volume;
    for (int check = 0; check < options_.appearanceChecks && !volume; ++check) {
        sleeper_.sleepFor(options_.waitStep);
        volume = getMountedVolumePath();
    }
    if (!volume) {
        return Error{kErrorDomain, kVolumeNotFound, "The volume " + volumeUrl(port) + " did not appear after mounting"};
    }

    std::error_code ec;
    const fs::path iconFile = *volume / macos::kVolumeIconFileName;
    if (!options_.iconSource.empty() && fs::exists(options_.iconSource, ec) && !fs::exists(iconFile, ec)) {
        fs::copy_file(options_.iconSource, iconFile, ec);  // a failed copy is ignored
        (void)runCommand(runner_, macos::markCustomIcon(volume->string()), options_.toolTimeout);
    }
    replaceDesktopShortcut(desktopShortcutPath(), *volume);
    return {};
}

Status MountManager::unmount(const fs::path&) {
    if (auto volume = getMountedVolumePath()) {
        (void)runCommand(runner_, macos::forceUnmount(volume->string()), options_.toolTimeout);
    }
    // An older form of the mount named the volume after the host.
    (void)runCommand(runner_, macos::unmountLegacyMountPoint(), options_.toolTimeout);
    removeDesktopShortcut(desktopShortcutPath());
    return {};
}

}  // namespace velmora::mount
