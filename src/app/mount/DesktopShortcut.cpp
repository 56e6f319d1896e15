/*
 * Makes and removes symbolic links to the mounted volume, with errors taken in error codes and not
 * thrown. A path is examined with symlink_status, which looks at the link itself, so a link whose
 * target is gone is still recognized. The desktop link is replaced whatever it points to, the home
 * link only when it is ours.
 */
#include "app/mount/DesktopShortcut.h"

#include <system_error>

namespace velmora::mount {
namespace fs = std::filesystem;

void removeDesktopShortcut(const fs::path& link) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(link, ec))) fs::remove(link, ec);
}

namespace {

// A volume path of this drive as GVfs or Finder makes it.
bool looksLikeDriveVolume(const fs::path& path) {
    const std::string text = path.string();
    return text.find("/gvfs/dav:host=") != std::string::npos || text.rfind("/Volumes/", 0) == 0;
}

}  // namespace

bool placeHomeLink(const fs::path& link, const fs::path& target) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(link, ec);
    if (fs::is_symlink(status)) {
        const fs::path current = fs::read_symlink(link, ec);
        if (ec) return false;
        // Already right, so a repeated call changes nothing.
        if (current == target) return true;
        // A link to "/Volumes/x" is given up only once "/Volumes/x" is gone; while it exists, it
        // may be another volume in use.
        const bool ours = looksLikeDriveVolume(current) && !fs::exists(current, ec);
        if (!ours) return false;
        fs::remove(link, ec);
    } else if (status.type() != fs::file_type::not_found) {
        return false;  // the user's own file or folder
    }
    fs::create_directory_symlink(target, link, ec);
    if (ec) return false;
    // Read back, so true means the link really holds `target`.
    return fs::read_symlink(link, ec) == target && !ec;
}

void removeHomeLink(const fs::path& link, const fs::path& target) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(link, ec))) return;
    if (fs::read_symlink(link, ec) == target && !ec) fs::remove(link, ec);
}

bool replaceDesktopShortcut(const fs::path& link, const fs::path& target) {
    removeDesktopShortcut(link);
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    if (ec) return false;
    return fs::read_symlink(link, ec) == target && !ec;
}

}  // namespace velmora::mount
