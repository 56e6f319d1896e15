#pragma once

#include "app/mount/MountBackend.h"
#include "app/mount/MountOptions.h"
#include "app/mount/Sleeper.h"
#include "app/process/ProcessRunner.h"

namespace velmora::mount {

// The drive through GVfs, the desktop's own WebDAV mount, driven by its command-line client `gio`:
// `gio mount dav://alias:port/Velmora`, the mount list of `gio mount -l`, the FUSE path that
// `gio info` reports (the volume path), `gio mount -u` (then `-u -f` when GVfs says busy), the
// icon as GVfs metadata `metadata::custom-icon` on the volume path.
//
// The drive is only ever the mount of its own volume URL: the port it was mounted on and the base
// path /Velmora (on any loopback name; GVfs lists it as the root of that port's server). unmount()
// removes that mount alone, forced only when GVfs says it is busy; mounts of other ports or of
// other folders are never touched. Before the first mount() the port is unknown:
// getMountedVolumePath() then reports any loopback mount of the drive's base path, and unmount()
// removes no mount.
//
// A `gio mount` that fails is tried again after each check that finds nothing (a remount right
// after an unmount can fail for a moment); one that hangs past mountTimeout ends the mount at once.
//
// Threads: one owning thread; blocking calls; no lock. The runner and the sleeper are borrowed
// and must outlive this object.
class GvfsMount final : public MountBackend {
public:
    GvfsMount(process::ProcessRunner& runner, Sleeper& sleeper, MountOptions options);

    std::optional<std::filesystem::path> getMountedVolumePath() override;
    [[nodiscard]] Status mount(std::uint16_t port) override;
    [[nodiscard]] Status unmount() override;
    std::string volumeUrl(std::uint16_t port) const override;

private:
    process::ProcessRunner& runner_;
    Sleeper& sleeper_;
    MountOptions options_;
    std::optional<std::uint16_t> port_;  // of the last mount(): the running drive's
    std::optional<std::filesystem::path> homeLinkTarget_;  // the volume ~/Velmora was made to point to
};

}  // namespace velmora::mount
