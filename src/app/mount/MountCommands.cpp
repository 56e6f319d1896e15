#include "app/mount/MountCommands.h"

#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/util/Paths.h"
#include "core/util/Text.h"

namespace velmora::mount {
namespace fs = std::filesystem;

// A nonzero exit status is passed through in the output, not turned into an error here, so callers
// have to check exitStatus as well as ok().
Result<process::ProcessOutput> runCommand(process::ProcessRunner& runner, const Command& command,
                                          std::chrono::milliseconds timeout) {
    process::RunOptions options;
    options.timeout = timeout;
    return runner.run(command.program, command.arguments, options);
}

std::string fileUrl(const fs::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path.string()) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0x0F];
        }
    }
    return url;
}

namespace {

// A value of user-dirs.dirs: "$HOME/Desktop" or "/absolute/path", in double quotes. Absent for
// anything else, and for the home folder itself (which means the user has no desktop folder).
std::optional<fs::path> desktopFromUserDirs(std::string_view value, const fs::path& home) {
    value = text::trimSpacesAndTabs(value);
    // The size test keeps a lone quote from counting as both the opening and the closing one,
    // which would make `size() - 2` wrap around.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    fs::path result;
    if (value.rfind("$HOME", 0) == 0) {
        std::string_view rest = value.substr(5);
        // "$HOMEX/Desktop" names a different variable and is refused. The slashes are stripped
        // next because joining a path that starts with "/" would discard `home` altogether.
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
        result = home / std::string(rest);
    } else if (!value.empty() && value.front() == '/') {
        result = fs::path(std::string(value));
    } else {
        return std::nullopt;
    }
    // The comparison is on the text of the paths alone, so "/home/u/x/.." is not resolved on disk.
    if (result.lexically_normal() == home.lexically_normal()) return std::nullopt;
    return result;
}

std::optional<fs::path> xdgDesktopDirectory(const fs::path& home) {
    // An empty or relative value is ignored, and the search goes on to the user-dirs file.
    if (const char* fromEnvironment = std::getenv("XDG_DESKTOP_DIR"); fromEnvironment && fromEnvironment[0] == '/') {
        return fs::path(fromEnvironment);
    }
    fs::path configHome;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        configHome = config;
    } else {
        configHome = home / ".config";
    }
    // If the file is missing, the first getline fails, `found` stays empty and
    // userDesktopDirectory falls back to ~/Desktop.
    std::ifstream file(configHome / "user-dirs.dirs");
    std::string line;
    std::optional<fs::path> found;
    while (std::getline(file, line)) {
        std::string_view view = text::trimSpacesAndTabs(line);
        static constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
        if (view.rfind(kKey, 0) != 0) continue;
        // An unusable last assignment also clears a good earlier one.
        found = desktopFromUserDirs(view.substr(kKey.size()), home);  // the last assignment counts
    }
    return found;
}

}  // namespace

fs::path userDesktopDirectory() {
    fs::path home = paths::homeDirectory();
#ifndef __APPLE__
    if (auto xdg = xdgDesktopDirectory(home)) return *xdg;
#endif
    return home / "Desktop";
}

namespace macos {

std::string volumeUrl(std::string_view hostAlias, std::uint16_t port) {
    return "http://" + std::string(hostAlias) + ":" + std::to_string(port) + "/" + std::string(kVolumeName);
}

std::string mountScript(std::string_view hostAlias, std::uint16_t port) {
    std::string quoted;
    for (char c : volumeUrl(hostAlias, port)) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "tell application \"Finder\" to mount volume \"" + quoted + "\"";
}

Command listMounts() {
    return {kMountProgram, {}};
}

Command mountVolume(std::string_view hostAlias, std::uint16_t port) {
    // The whole script is one argument after -e; with no shell in between, only AppleScript's own
    // quoting matters.
    return {kScriptProgram, {"-e", mountScript(hostAlias, port)}};
}

Command forceUnmount(const std::string& mountPoint) {
    return {kDiskUtility, {"unmount", "force", mountPoint}};
}

Command unmountLegacyMountPoint() {
    return forceUnmount(kLegacyMountPoint);
}

Command markCustomIcon(const std::string& volumePath) {
    return {kFileAttributeTool, {"-a", "C", volumePath}};
}

}  // namespace macos

namespace gvfs {

std::string volumeUrl(std::string_view hostAlias, std::uint16_t port) {
    std::string host(hostAlias);
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "dav://" + host + ":" + std::to_string(port) + "/" + std::string(kVolumeName);
}

Command mount(const std::string& url) {
    return {kGio, {"mount", url}};
}
Command listMounts() {
    return {kGio, {"mount", "-l"}};
}
Command info(const std::string& url) {
    return {kGio, {"info", url}};
}
Command unmount(const std::string& url) {
    return {kGio, {"mount", "-u", url}};
}
Command forceUnmount(const std::string& url) {
    return {kGio, {"mount", "-u", "-f", url}};
}

Command setCustomIcon(const std::string& volumePath, const fs::path& icon) {
    return {kGio, {"set", volumePath, "metadata::custom-icon", fileUrl(icon)}};
}

Command setLinkIcon(const fs::path& link, const fs::path& icon) {
    return {kGio, {"set", "-n", link.string(), "metadata::custom-icon", fileUrl(icon)}};
}

}  // namespace gvfs

}  // namespace velmora::mount
