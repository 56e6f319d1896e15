/*
 * Answers questions about the drive from the volume that getMountedVolumePath() finds at that
 * moment, and builds the path of the desktop link. No mounted state is kept here, so every answer
 * costs a fresh lookup.
 */
#include "app/mount/MountManager.h"

#include <utility>

#include "BuildSettings.h"
#include "app/mount/MountCommands.h"

namespace velmora::mount {

MountManager::MountManager(process::ProcessRunner& runner, Sleeper& sleeper)
    : MountManager(runner, sleeper, defaultOptions()) {}

MountManager::MountManager(process::ProcessRunner& runner, Sleeper& sleeper, Options options)
    : runner_(runner), sleeper_(sleeper), options_(std::move(options)) {
    if (options_.hostAlias.empty()) options_.hostAlias = build::kHostAlias;
}

bool MountManager::isMounted(const std::filesystem::path&) { return getMountedVolumePath().has_value(); }

std::filesystem::path MountManager::folderToOpen(const std::filesystem::path& mountPath) {
    // One lookup serves both the test and the result, so the volume cannot disappear between the
    // two.
    if (auto volume = getMountedVolumePath()) return *volume;
    return mountPath;
}

std::filesystem::path MountManager::desktopShortcutPath() const {
    std::filesystem::path folder =
        options_.desktopDirectory.empty() ? userDesktopDirectory() : options_.desktopDirectory;
    return folder / std::string(kDesktopShortcutName);
}

}  // namespace velmora::mount
