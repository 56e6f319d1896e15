#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/process/ProcessRunner.h"

namespace velmora::mount {

// One outside program with its argument vector (run without a shell).
struct Command {
    std::string program;
    std::vector<std::string> arguments;

    friend bool operator==(const Command&, const Command&) = default;
};

// Runs `command` with `timeout`.
[[nodiscard]] Result<process::ProcessOutput> runCommand(process::ProcessRunner& runner, const Command& command,
                                                        std::chrono::milliseconds timeout);

// The base path under which the server presents the bucket; the volume is named after it.
inline constexpr std::string_view kVolumeName = "Velmora";
// Name of the link to the mounted volume in the user's desktop folder.
inline constexpr std::string_view kDesktopShortcutName = "Velmora-Drive";

// "file://" URL of an absolute path, with every byte outside the unreserved set and "/" escaped.
std::string fileUrl(const std::filesystem::path& path);

// The user's desktop folder: on Linux XDG_DESKTOP_DIR (from the environment or
// $XDG_CONFIG_HOME/user-dirs.dirs), else ~/Desktop; on macOS ~/Desktop. Read anew on each call.
std::filesystem::path userDesktopDirectory();

// The programs and arguments of the macOS mount: Finder mounts the http:// volume URL through an
// AppleScript command, /sbin/mount lists it, diskutil removes it, SetFile marks its icon.
namespace macos {

inline constexpr const char* kMountProgram = "/sbin/mount";
inline constexpr const char* kScriptProgram = "/usr/bin/osascript";
inline constexpr const char* kDiskUtility = "/usr/sbin/diskutil";
inline constexpr const char* kFileAttributeTool = "/usr/bin/SetFile";
inline constexpr const char* kLegacyMountPoint = "/Volumes/127.0.0.1";
inline constexpr const char* kDefaultMountPoint = "/Volumes/Velmora";
inline constexpr const char* kApplicationIcon = "/Applications/Velmora.app/Contents/Resources/AppIcon.icns";
inline constexpr const char* kVolumeIconFileName = ".VolumeIcon.icns";

// "http://" + host alias + ":" + port + "/Velmora".
std::string volumeUrl(std::string_view hostAlias, std::uint16_t port);
// tell application "Finder" to mount volume "<volume URL>" (quotes and backslashes inside the URL
// are escaped for AppleScript, so the URL cannot end the string early).
std::string mountScript(std::string_view hostAlias, std::uint16_t port);

Command listMounts();                                                 // /sbin/mount
Command mountVolume(std::string_view hostAlias, std::uint16_t port);  // osascript -e <script>
Command forceUnmount(const std::string& mountPoint);                  // diskutil unmount force <path>
Command unmountLegacyMountPoint();                                    // diskutil unmount force /Volumes/127.0.0.1
Command markCustomIcon(const std::string& volumePath);                // SetFile -a C <path>

}  // namespace macos

// The programs and arguments of the Linux mount through GVfs: `gio mount` of the dav:// URL, the
// mount list of `gio mount -l`, the FUSE path from `gio info`, metadata through `gio set`.
namespace gvfs {

inline constexpr const char* kGio = "gio";

// "dav://" + host alias (bracketed when it is an IPv6 literal) + ":" + port + "/Velmora".
std::string volumeUrl(std::string_view hostAlias, std::uint16_t port);

Command mount(const std::string& url);         // gio mount <url>
Command listMounts();                          // gio mount -l
Command info(const std::string& url);          // gio info <url>
Command unmount(const std::string& url);       // gio mount -u <url>
Command forceUnmount(const std::string& url);  // gio mount -u -f <url>
// gio set <path> metadata::custom-icon <file URL of icon>
Command setCustomIcon(const std::string& volumePath, const std::filesystem::path& icon);
// gio set -n <link> metadata::custom-icon <file URL of icon>: the icon of a symbolic link itself
Command setLinkIcon(const std::filesystem::path& link, const std::filesystem::path& icon);

}  // namespace gvfs

}  // namespace velmora::mount
