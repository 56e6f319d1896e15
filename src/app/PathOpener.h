#pragma once

#include <filesystem>

#include "core/Error.h"

namespace velmora::app {

// Shows a folder in the user's file manager. Called on the main thread; must not wait for the
// file manager to close.
class PathOpener {
public:
    virtual ~PathOpener() = default;
    [[nodiscard]] virtual Status open(const std::filesystem::path& path) = 0;
};

}  // namespace velmora::app
