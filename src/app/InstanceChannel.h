#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::app {

// How other starts of the program reach the running tray application: a Unix socket in the
// user's runtime folder (mode 700), on which the tray answers one request per connection, a line
// each way, and only to programs of the same user (checked on every connection):
//   "show" -> "shown"          the tray brought its window forward (a second `velmora` start)
//   "stop" -> "stopped N"      the tray stopped its drive and keeps running; N saves stay journaled
//          -> "elsewhere"      the tray shows another instance's drive (the user service)
// One tray per user: the tray holds lockPath() (an InstanceLock) while it listens.
//
// Stateless functions; any thread.
class InstanceChannel {
public:
    static constexpr const char* kShow = "show";
    static constexpr const char* kShown = "shown";
    static constexpr const char* kStop = "stop";
    static constexpr const char* kStopped = "stopped ";
    static constexpr const char* kElsewhere = "elsewhere";

    // $XDG_RUNTIME_DIR/velmora/tray.socket and tray.lock.
    static std::filesystem::path defaultPath();
    static std::filesystem::path lockPath();

    // Sends `request` and waits up to `timeout` for the answer's line (without its line end);
    // nothing when nobody listens there or no whole line came in time.
    static std::optional<std::string> ask(const std::filesystem::path& path, const std::string& request,
                                          std::chrono::milliseconds timeout);
    // A listening socket at `path` (non-blocking, close-on-exec, mode 600), replacing whatever was
    // there: only the holder of lockPath() may call it. -1 when it cannot listen.
    static int listen(const std::filesystem::path& path);
    // Whether the process at the other end of the connected Unix socket `fd` runs as this user.
    static bool peerIsThisUser(int fd);
};

}  // namespace velmora::app
