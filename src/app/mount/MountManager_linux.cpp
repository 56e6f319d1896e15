// The drive through GVfs, the desktop's own WebDAV mount, driven by its command-line client `gio`.
// A GVfs mount is reached by programs through its FUSE view; that path is the volume path.
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "BuildSettings.h"
#include "app/mount/DesktopShortcut.h"
#include "app/mount/MountCommands.h"
#include "app/mount/MountListing.h"
#include "app/mount/MountManager.h"
#include "core/util/Text.h"

namespace velmora::mount {
namespace fs = std::filesystem;

namespace {

Result<process::ProcessOutput> runCommand(process::ProcessRunner& runner, const Command& command,
                                          std::chrono::milliseconds timeout) {
    process::RunOptions options;
    options.timeout = timeout;
    return runner.run(command.program, command.arguments, options);
}

// Volume URLs of the GVfs mounts that can be the drive, without asking their server anything.
std::vector<std::string> listedDriveUrls(process::ProcessRunner& runner, const MountManager::Options& options) {
    auto listing = runCommand(runner, gvfs::listMounts(), options.toolTimeout);
    if (!listing.ok()) return {};
    return findDriveUrlsInGioMountList(listing->standardOutput, options.hostAlias);
}

std::optional<fs::path> localPathOf(process::ProcessRunner& runner, const MountManager::Options& options,
                                    const std::string& url) {
    auto info = runCommand(runner, gvfs::info(url), options.toolTimeout);
    if (!info.ok() || info->exitStatus != 0) return std::nullopt;
    if (auto path = findLocalPathInGioInfo(info->standardOutput)) return fs::path(*path);
    return std::nullopt;
}

// The volume path of the drive mounted at exactly `url`.
std::optional<fs::path> volumePathAt(process::ProcessRunner& runner, const MountManager::Options& options,
                                     const std::string& url) {
    const std::string wanted = text::toLowerAscii(url);
    for (const auto& listed : listedDriveUrls(runner, options)) {
        if (text::toLowerAscii(listed) == wanted) return localPathOf(runner, options, listed);
    }
    return std::nullopt;
}

struct MountAttempt {
    bool succeeded = false;
    bool final = false;  // retrying cannot help: the tool is missing or hung
    Error error;
};

MountAttempt attemptMount(process::ProcessRunner& runner, const MountManager::Options& options,
                          const std::string& url) {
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

MountManager::Options MountManager::defaultOptions() {
    Options options;
    options.hostAlias = build::kHostAlias;
    options.iconSource = "/usr/share/icons/hicolor/scalable/apps/com.velmora.drive.svg";
    return options;
}

fs::path MountManager::defaultMountPath(const std::string& hostAlias, std::uint16_t port) {
    fs::path runtime;
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && value[0] == '/') {
        runtime = value;
    } else {
        runtime = fs::path("/run/user") / std::to_string(::getuid());
    }
    // GVfs names the FUSE folder after the mount: host, port, TLS and the escaped base path.
    return runtime / "gvfs" /
           ("dav:host=" + hostAlias + ",port=" + std::to_string(port) + ",ssl=false,prefix=%2F" +
            std::string(kVolumeName));
}

std::string MountManager::volumeUrl(std::uint16_t port) const { return gvfs::volumeUrl(options_.hostAlias, port); }

std::optional<fs::path> MountManager::getMountedVolumePath() {
    for (const auto& url : listedDriveUrls(runner_, options_)) {
        if (auto path = localPathOf(runner_, options_, url)) return path;
    }
    return std::nullopt;
}

Status MountManager::mount(std::uint16_t port, const fs::path&) {
    const std::string url = volumeUrl(port);

    // A mount left from an earlier run counts even when its server is gone (no FUSE path then).
    if (!listedDriveUrls(runner_, options_).empty()) {
        (void)unmount();
        sleeper_.sleepFor(options_.waitStep);
    }

    MountAttempt attempt = attemptMount(runner_, options_, url);
    if (attempt.final) return attempt.error;

    // `gio mount` returns once GVfs has answered, but a remount right after an unmount can fail
    // for a moment; the checks retry the mount while it keeps failing.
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

    std::error_code ec;
    if (!options_.iconSource.empty() && fs::is_regular_file(options_.iconSource, ec)) {
        // Where GVfs keeps no metadata for the location this fails; the icon is then skipped.
        (void)runCommand(runner_, gvfs::setCustomIcon(volume->string(), options_.iconSource), options_.toolTimeout);
    }
    replaceDesktopShortcut(desktopShortcutPath(), *volume);
    return {};
}

Status MountManager::unmount(const fs::path&) {
    auto urls = listedDriveUrls(runner_, options_);
    if (!urls.empty()) {
        const std::string& url = urls.front();
        auto result = runCommand(runner_, gvfs::unmount(url), options_.toolTimeout);
        // GVfs refuses while a request is in flight ("File system is busy"); then force it.
        if (result.ok() && result->exitStatus != 0 && saysBusy(result->standardError + result->standardOutput)) {
            (void)runCommand(runner_, gvfs::forceUnmount(url), options_.toolTimeout);
        }
    }
    removeDesktopShortcut(desktopShortcutPath());
    return {};
}

}  // namespace velmora::mount
