/*
 * Works out the per-user folders from the environment on each call, with a fallback for every
 * variable that is unset or unusable. The folder functions only compose paths;
 * ensurePrivateDirectory is the one that touches the disk.
 */
#include "core/util/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace velmora::paths {
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// An XDG variable counts only when it holds an absolute path.
fs::path xdg(const char* name, const char* fallbackUnderHome) {
    // A relative value is treated like an unset one: XDG_CACHE_HOME=tmp/c still gives .cache under
    // the home folder.
    std::string value = env(name);
    if (!value.empty() && value.front() == '/') return fs::path(value);
    return homeDirectory() / fallbackUnderHome;
}

}  // namespace

fs::path homeDirectory() {
    std::string home = env("HOME");
    if (!home.empty()) return fs::path(home);
    // Without HOME the user database decides, and /tmp is the last resort, so the path is never
    // empty.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir);
    return fs::path("/tmp");
}

#ifdef __APPLE__
fs::path configDirectory() { return homeDirectory() / "Library/Application Support/Velmora"; }
fs::path cacheDirectory() { return homeDirectory() / "Library/Caches/Velmora/FileCache"; }
fs::path stateDirectory() { return homeDirectory() / "Library/Application Support/Velmora/State"; }
fs::path dataDirectory() { return homeDirectory() / "Library/Application Support/Velmora/Data"; }
fs::path runtimeDirectory() {
    std::string tmp = env("TMPDIR");
    return fs::path(tmp.empty() ? "/tmp" : tmp) / "velmora";
}
#else
fs::path configDirectory() { return xdg("XDG_CONFIG_HOME", ".config") / "Velmora"; }
fs::path cacheDirectory() { return xdg("XDG_CACHE_HOME", ".cache") / "Velmora" / "FileCache"; }
fs::path stateDirectory() { return xdg("XDG_STATE_HOME", ".local/state") / "Velmora"; }
fs::path dataDirectory() { return xdg("XDG_DATA_HOME", ".local/share") / "Velmora"; }
fs::path runtimeDirectory() {
    std::string runtime = env("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime.front() == '/') return fs::path(runtime) / "velmora";
    // /tmp is shared by all users, so the user id keeps their folders apart: /tmp/velmora-1000 for
    // user 1000.
    return fs::path("/tmp") / ("velmora-" + std::to_string(getuid()));
}
#endif

bool ensurePrivateDirectory(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // An error is forgiven when the folder is there after all; setting the mode then decides the
    // result.
    if (ec && !fs::is_directory(dir)) return false;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return !ec;
}

std::string shortHostName(const std::string& fallback) {
    char name[256] = {0};
    // The last byte stays zero, so a name cut to fit the buffer still ends.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return fallback;
    std::string host(name);
    // "box.example.org" gives "box"; without a dot, find returns npos and substr keeps the whole
    // name.
    return host.substr(0, host.find('.'));
}

}  // namespace velmora::paths
