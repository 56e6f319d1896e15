#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/Error.h"

namespace velmora::app {

// Makes the local server the desktop's volume and removes it again. The drive controller calls
// these on its main thread; each call blocks it while the system's tools run. Two calls never
// overlap. The mount path arguments are a convenience: implementations work on the volume they
// find.
class VolumeMounter {
public:
    virtual ~VolumeMounter() = default;

    // Mounts the server listening on `port`. Fails when no volume appeared.
    [[nodiscard]] virtual Status mount(std::uint16_t port, const std::filesystem::path& mountPath) = 0;
    // Removes the drive's volume if there is one.
    [[nodiscard]] virtual Status unmount(const std::filesystem::path& mountPath) = 0;
    // Where the drive's volume is mounted now, or nothing.
    virtual std::optional<std::filesystem::path> getMountedVolumePath() = 0;
};

}  // namespace velmora::app
