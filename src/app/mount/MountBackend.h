#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/Error.h"

namespace velmora::mount {

// One platform's way of mounting the drive (GvfsMount, FinderMount). MountManager holds one and
// documents the contract of each operation; a test may give it a fake. Same threading as
// MountManager: one owning thread, blocking calls, no lock.
class MountBackend {
public:
    virtual ~MountBackend() = default;

    virtual std::optional<std::filesystem::path> getMountedVolumePath() = 0;
    [[nodiscard]] virtual Status mount(std::uint16_t port) = 0;
    [[nodiscard]] virtual Status unmount() = 0;
    virtual std::string volumeUrl(std::uint16_t port) const = 0;
};

}  // namespace velmora::mount
