#pragma once

#include <filesystem>

namespace velmora::mount {

// The link to the mounted volume on the user's desktop. Failures are absorbed: the link is a
// convenience and never stops a mount or an unmount.

// Removes a symbolic link at `link` (a user's own file or folder of that name stays) and creates
// one that points to `target`. Returns whether the link now points to `target`.
bool replaceDesktopShortcut(const std::filesystem::path& link, const std::filesystem::path& target);

// Removes `link` if it is a symbolic link.
void removeDesktopShortcut(const std::filesystem::path& link);

}  // namespace velmora::mount
