#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Error.h"

namespace velmora::drive {
class DriveState;
}

namespace velmora::app {

// What a mount serves and where.
struct VolumeTarget {
    std::uint16_t port = 0;  // the local WebDAV server (the desktop's WebDAV client mounts it)
    std::filesystem::path mountPath;
    std::string method;  // config.mountMethod: "fuse" or "gvfs" on Linux; ignored elsewhere
    // The drive a file system of our own serves, asked once per request (a settings change may
    // replace it); empty where there is none.
    std::function<std::shared_ptr<drive::DriveState>()> drive;
};

// Makes the drive the desktop's volume and removes it again. The drive controller calls these on
// its main thread; each call blocks it while the system's tools run. Two calls never overlap. The
// mount path arguments are a convenience: implementations work on the volume they find.
class VolumeMounter {
public:
    virtual ~VolumeMounter() = default;

    // Mounts the drive as `target` says. Fails when no volume appeared.
    [[nodiscard]] virtual Status mount(const VolumeTarget& target) = 0;
    // Removes the drive's volume if there is one.
    [[nodiscard]] virtual Status unmount(const std::filesystem::path& mountPath) = 0;
    // Where the drive's volume is mounted now, or nothing.
    virtual std::optional<std::filesystem::path> getMountedVolumePath() = 0;
};

}  // namespace velmora::app
