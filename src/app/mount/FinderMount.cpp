/*
 * Drives Finder through command-line tools and takes the system's mount list as the proof of what
 * happened. mount() clears an earlier volume, runs the script, polls the list, then adds icon and
 * links; unmount() undoes the volume and the links. homeLinkTarget_ carries the home link's target
 * from one to the other.
 */
#include "app/mount/FinderMount.h"

#include <system_error>
#include <utility>

#include "app/mount/DesktopShortcut.h"
#include "app/mount/MountCommands.h"
#include "app/mount/MountListing.h"

namespace velmora::mount {
namespace fs = std::filesystem;

FinderMount::FinderMount(process::ProcessRunner& runner, Sleeper& sleeper, MountOptions options)
    : runner_(runner), sleeper_(sleeper), options_(std::move(options)) {}

std::string FinderMount::volumeUrl(std::uint16_t port) const {
    return macos::volumeUrl(options_.hostAlias, port);
}

std::optional<fs::path> FinderMount::getMountedVolumePath() {
    auto listing = runCommand(runner_, macos::listMounts(), options_.toolTimeout);
    // A list that could not be read counts as no volume.
    if (!listing.ok()) return std::nullopt;
    if (auto path = findDriveInMountListing(listing->standardOutput)) return fs::path(*path);
    return std::nullopt;
}

Status FinderMount::mount(std::uint16_t port) {
    if (getMountedVolumePath()) {
        (void)unmount();
        sleeper_.sleepFor(options_.waitStep);
    }

    // Finder's answer is not examined: the mount list tells the outcome. A script that runs past
    // the time-out is killed, but Finder may still finish the mount, so the checks go on.
    auto script = runCommand(runner_, macos::mountVolume(options_.hostAlias, port), options_.mountTimeout);
    // Any failure but a time-out means the script did not run its course, so polling would only
    // waste the wait.
    if (!script.ok() && script.error().code != process::kTimedOut) {
        return Error{kErrorDomain, kMountToolUnavailable, script.error().description};
    }

    std::optional<fs::path> volume;
    // Sleeps before each look and stops at the first hit. With 10 checks and a step of 500 ms, it
    // gives up after 5 s plus the time the listings take.
    for (int check = 0; check < options_.appearanceChecks && !volume; ++check) {
        sleeper_.sleepFor(options_.waitStep);
        volume = getMountedVolumePath();
    }
    if (!volume) {
        return Error{kErrorDomain, kVolumeNotFound, "The volume " + volumeUrl(port) + " did not appear after mounting"};
    }

    const DriveLook look = options_.currentLook();
    const fs::path icon = options_.iconFor(look);
    std::error_code ec;
    const fs::path iconFile = *volume / macos::kVolumeIconFileName;
    // An icon already on the volume is kept, and then it is not marked again either.
    if (!icon.empty() && fs::exists(icon, ec) && !fs::exists(iconFile, ec)) {
        fs::copy_file(icon, iconFile, ec);  // a failed copy is ignored
        (void)runCommand(runner_, macos::markCustomIcon(volume->string()), options_.toolTimeout);
    }
    replaceDesktopShortcut(options_.desktopShortcutPath(), *volume);
    // Remembered only when the link was placed, so unmount() leaves alone a link this object did
    // not make.
    if (look.homeLink && placeHomeLink(options_.homeLinkPath(), *volume)) homeLinkTarget_ = *volume;
    return {};
}

Status FinderMount::unmount() {
    if (auto volume = getMountedVolumePath()) {
        (void)runCommand(runner_, macos::forceUnmount(volume->string()), options_.toolTimeout);
    }
    // An older form of the mount named the volume after the host.
    (void)runCommand(runner_, macos::unmountLegacyMountPoint(), options_.toolTimeout);
    removeDesktopShortcut(options_.desktopShortcutPath());
    // Uses the remembered target, so the link goes even when the volume has already left the mount
    // list.
    if (homeLinkTarget_) removeHomeLink(options_.homeLinkPath(), *homeLinkTarget_);
    homeLinkTarget_.reset();
    return {};
}

}  // namespace velmora::mount
