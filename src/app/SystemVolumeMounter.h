#pragma once

#include "app/VolumeMounter.h"
#include "app/mount/MountManager.h"
#include "app/mount/ThreadSleeper.h"
#include "app/process/PosixProcessRunner.h"

namespace velmora::app {

// The desktop's own mount (GVfs on Linux, Finder on macOS) through the mount manager, running
// the system's tools. Same threading as MountManager: one thread, no overlapping calls.
class SystemVolumeMounter final : public VolumeMounter {
public:
    SystemVolumeMounter() : manager_(runner_, sleeper_) {}
    SystemVolumeMounter(const SystemVolumeMounter&) = delete;
    SystemVolumeMounter& operator=(const SystemVolumeMounter&) = delete;

    [[nodiscard]] Status mount(std::uint16_t port, const std::filesystem::path& mountPath) override {
        return manager_.mount(port, mountPath);
    }
    [[nodiscard]] Status unmount(const std::filesystem::path& mountPath) override {
        return manager_.unmount(mountPath);
    }
    std::optional<std::filesystem::path> getMountedVolumePath() override { return manager_.getMountedVolumePath(); }

private:
    process::PosixProcessRunner runner_;
    mount::ThreadSleeper sleeper_;
    mount::MountManager manager_;
};

}  // namespace velmora::app
