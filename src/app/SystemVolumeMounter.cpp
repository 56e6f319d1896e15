/*
 * Routes mount, unmount and lookup to the mount manager or to a FuseMount held in fileSystem_. On
 * macOS the manager serves them all. Elsewhere mount() chooses, and the later calls go by whether
 * fileSystem_ is set, not by the configured method, so a volume is taken down by the side that
 * made it.
 */
#include "app/SystemVolumeMounter.h"

#include "app/mount/DesktopShortcut.h"
#include "core/util/Log.h"
#include "core/util/Paths.h"

namespace velmora::app {

namespace fs = std::filesystem;

fs::path SystemVolumeMounter::fileSystemMountPoint(const fs::path& mountPath) {
    const std::string text = mountPath.string();
    if (text.empty() || text.find("/gvfs/") != std::string::npos)
        return paths::homeDirectory() / mount::kHomeLinkName;
    return mountPath;
}

Status SystemVolumeMounter::mount(const VolumeTarget& target) {
#ifdef __APPLE__
    return manager_.mount(target.port, target.mountPath);
#else
    // A target without a drive source has nothing for our own file system to serve, so it goes to
    // the manager whatever the method says.
    if (target.method == "gvfs" || !target.drive) return manager_.mount(target.port, target.mountPath);
    // The old mount must leave first: FuseMount refuses a point that is still mounted.
    if (fileSystem_) {
        fileSystem_->unmount();
        fileSystem_.reset();
    }
    const fs::path point = fileSystemMountPoint(target.mountPath);
    // The link to the desktop's WebDAV volume that earlier versions kept at ~/Velmora gives way to
    // the mount itself (only a symbolic link is removed, never a user's file or folder).
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(point, ec))) fs::remove(point, ec);
    auto mounted = mount::FuseMount::mount({.mountPoint = point, .drive = target.drive});
    if (!mounted.ok()) return mounted.error();
    fileSystem_ = std::move(mounted.value());
    const auto desktop = mount::MountManager::defaultOptions().desktopShortcutPath();
    (void)mount::replaceDesktopShortcut(desktop, point);
    return Status::success();
#endif
}

Status SystemVolumeMounter::unmount(const fs::path& mountPath) {
    if (!fileSystem_) return manager_.unmount(mountPath);
    fileSystem_->unmount();
    fileSystem_.reset();
    mount::removeDesktopShortcut(mount::MountManager::defaultOptions().desktopShortcutPath());
    return Status::success();
}

std::optional<fs::path> SystemVolumeMounter::getMountedVolumePath() {
    // While fileSystem_ is set the manager is not asked, even after the mount was removed from
    // outside.
    if (fileSystem_) {
        if (fileSystem_->isMounted()) return fileSystem_->mountPoint();
        return std::nullopt;
    }
    return manager_.getMountedVolumePath();
}

}  // namespace velmora::app
