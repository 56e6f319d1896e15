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

// The link in the user's home folder (~/Velmora), which the user may have a file or folder of
// that name in: it is made only where nothing of that name exists, or where an earlier link of
// ours stands (a symbolic link to `target`, or one whose target is gone and was a drive volume:
// a GVfs dav: folder or a folder under /Volumes). Returns whether the link points to `target`.
bool placeHomeLink(const std::filesystem::path& link, const std::filesystem::path& target);

// Removes `link` only when it is a symbolic link that points to `target`.
void removeHomeLink(const std::filesystem::path& link, const std::filesystem::path& target);

}  // namespace velmora::mount
