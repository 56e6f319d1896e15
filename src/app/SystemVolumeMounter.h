#pragma once

#include <memory>

#include "app/VolumeMounter.h"
#include "app/mount/FuseMount.h"
#include "app/mount/MountManager.h"
#include "app/mount/ThreadSleeper.h"
#include "app/process/PosixProcessRunner.h"

namespace velmora::app {

// The drive's volume: on Linux a file system of our own (FuseMount) or, when the configuration
// chooses "gvfs", the desktop's WebDAV client through the mount manager; on macOS Finder's. Same
// threading as MountManager: one thread, no overlapping calls.
class SystemVolumeMounter final : public VolumeMounter {
public:
    SystemVolumeMounter() : manager_(runner_, sleeper_) {}
    SystemVolumeMounter(const SystemVolumeMounter&) = delete;
    SystemVolumeMounter& operator=(const SystemVolumeMounter&) = delete;

    [[nodiscard]] Status mount(const VolumeTarget& target) override;
    [[nodiscard]] Status unmount(const std::filesystem::path& mountPath) override;
    std::optional<std::filesystem::path> getMountedVolumePath() override;

    // Where a file system of our own mounts for `mountPath`: the path itself, unless it names a
    // volume of the desktop's WebDAV client (the default of earlier versions), then ~/Velmora.
    static std::filesystem::path fileSystemMountPoint(const std::filesystem::path& mountPath);

private:
    process::PosixProcessRunner runner_;
    mount::ThreadSleeper sleeper_;
    mount::MountManager manager_;
    std::unique_ptr<mount::FuseMount> fileSystem_;
};

}  // namespace velmora::app
