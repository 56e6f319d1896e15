#include "app/mount/MountOptions.h"

#include "app/mount/MountCommands.h"

namespace velmora::mount {

std::filesystem::path MountOptions::desktopShortcutPath() const {
    std::filesystem::path folder = desktopDirectory.empty() ? userDesktopDirectory() : desktopDirectory;
    return folder / std::string(kDesktopShortcutName);
}

}  // namespace velmora::mount
