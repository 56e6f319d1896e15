#include "app/mount/GvfsMount.h"

#include <system_error>
#include <utility>
#include <vector>

#include "app/mount/DesktopShortcut.h"
#include "app/mount/MountCommands.h"
#include "app/mount/MountListing.h"
#include "core/util/Text.h"

namespace velmora::mount {
namespace fs = std::filesystem;

namespace {

// Volume URLs of the GVfs mounts that can be the drive (on `port` when given), without asking
// their server anything.
std::vector<std::string> listedDriveUrls(process::ProcessRunner& runner, const MountOptions& options,
                                         std::optional<std::uint16_t> port = std::nullopt) {
    auto listing = runCommand(runner, gvfs::listMounts(), options.toolTimeout);
    if (!listing.ok()) return {};
    return findDriveUrlsInGioMountList(listing->standardOutput, options.hostAlias, port);
}

// Asks GVfs, and through it the server, for the FUSE path of `url`.
std::optional<fs::path> localPathOf(process::ProcessRunner& runner, const MountOptions& options,
                                    const std::string& url) {
    auto info = runCommand(runner, gvfs::info(url), options.toolTimeout);
    if (!info.ok() || info->exitStatus != 0) return std::nullopt;
    if (auto path = findLocalPathInGioInfo(info->standardOutput)) return fs::path(*path);
    return std::nullopt;
}

// The volume path of the drive mounted at exactly `url`.
std::optional<fs::path> volumePathAt(process::ProcessRunner& runner, const MountOptions& options,
                                     const std::string& url) {
    const std::string wanted = text::toLowerAscii(url);
    for (const auto& listed : listedDriveUrls(runner, options)) {
        if (text::toLowerAscii(listed) == wanted) return localPathOf(runner, options, listed);
    }
    return std::nullopt;
}

struct MountAttempt {
    bool succeeded = false;
    bool final = false;  // trying again cannot help: the tool is missing or hung
    Error error;
};

MountAttempt attemptMount(process::ProcessRunner& runner, const MountOptions& options, const std::string& url) {
    auto result = runCommand(runner, gvfs::mount(url), options.mountTimeout);
    if (!result.ok()) {
        if (result.error().code == process::kTimedOut) {
            return {false, true,
                    Error{kErrorDomain, kMountTimedOut,
                          "Mounting " + url + " did not finish within " +
                              std::to_string(options.mountTimeout.count() / 1000) + " seconds"}};
        }
        return {false, true, Error{kErrorDomain, kMountToolUnavailable, result.error().description}};
    }
    if (result->exitStatus == 0) return {true, false, {}};
    std::string message = gioErrorMessage(result->standardError);
    if (message.empty()) message = "gio mount exited with status " + std::to_string(result->exitStatus);
    return {false, false, Error{kErrorDomain, kVolumeNotFound, message}};
}

}  // namespace

GvfsMount::GvfsMount(process::ProcessRunner& runner, Sleeper& sleeper, MountOptions options)
    : runner_(runner), sleeper_(sleeper), options_(std::move(options)) {}

std::string GvfsMount::volumeUrl(std::uint16_t port) const {
    return gvfs::volumeUrl(options_.hostAlias, port);
}

std::optional<fs::path> GvfsMount::getMountedVolumePath() {
    for (const auto& url : listedDriveUrls(runner_, options_, port_)) {
        if (auto path = localPathOf(runner_, options_, url)) return path;
    }
    return std::nullopt;
}

Status GvfsMount::mount(std::uint16_t port) {
    const std::string url = volumeUrl(port);
    port_ = port;

    // A mount of this drive left from an earlier run counts even when its server is gone (no FUSE
    // path then). Mounts on other ports belong to something else and stay.
    if (!listedDriveUrls(runner_, options_, port).empty()) {
        (void)unmount();
        sleeper_.sleepFor(options_.waitStep);
    }

    MountAttempt attempt = attemptMount(runner_, options_, url);
    if (attempt.final) return attempt.error;

    std::optional<fs::path> volume;
    for (int check = 0; check < options_.appearanceChecks; ++check) {
        sleeper_.sleepFor(options_.waitStep);
        volume = volumePathAt(runner_, options_, url);
        if (volume) break;
        if (!attempt.succeeded && check + 1 < options_.appearanceChecks) {
            attempt = attemptMount(runner_, options_, url);
            if (attempt.final) return attempt.error;
        }
    }
    if (!volume) {
        if (!attempt.succeeded) return attempt.error;
        return Error{kErrorDomain, kVolumeNotFound, "The volume " + url + " did not appear after mounting"};
    }

    const DriveLook look = options_.currentLook();
    const fs::path icon = options_.iconFor(look);
    std::error_code ec;
    const bool haveIcon = !icon.empty() && fs::is_regular_file(icon, ec);
    if (haveIcon) {
        // Where GVfs keeps no metadata for the location this fails; the icon is then skipped.
        (void)runCommand(runner_, gvfs::setCustomIcon(volume->string(), icon), options_.toolTimeout);
    }
    const fs::path shortcut = options_.desktopShortcutPath();
    if (replaceDesktopShortcut(shortcut, *volume) && haveIcon) {
        (void)runCommand(runner_, gvfs::setLinkIcon(shortcut, icon), options_.toolTimeout);
    }
    if (look.homeLink && placeHomeLink(options_.homeLinkPath(), *volume)) homeLinkTarget_ = *volume;
    return {};
}

Status GvfsMount::unmount() {
    // Only the mount of this drive's port and base path; without a mount of ours there is
    // nothing of ours to remove, and another server's mount is never touched.
    if (port_) {
        for (const auto& url : listedDriveUrls(runner_, options_, port_)) {
            auto result = runCommand(runner_, gvfs::unmount(url), options_.toolTimeout);
            // GVfs refuses while a request is in flight ("File system is busy"); then force it.
            if (result.ok() && result->exitStatus != 0 && saysBusy(result->standardError + result->standardOutput)) {
                (void)runCommand(runner_, gvfs::forceUnmount(url), options_.toolTimeout);
            }
        }
    }
    removeDesktopShortcut(options_.desktopShortcutPath());
    if (homeLinkTarget_) removeHomeLink(options_.homeLinkPath(), *homeLinkTarget_);
    homeLinkTarget_.reset();
    return {};
}

}  // namespace velmora::mount
