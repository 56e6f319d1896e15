#include "app/mount/DesktopShortcut.h"

#include <system_error>

namespace velmora::mount {
namespace fs = std::filesystem;

void removeDesktopShortcut(const fs::path& link) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(link, ec))) fs::remove(link, ec);
}

bool replaceDesktopShortcut(const fs::path& link, const fs::path& target) {
    removeDesktopShortcut(link);
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    if (ec) return false;
    return fs::read_symlink(link, ec) == target && !ec;
}

}  // namespace velmora::mount
