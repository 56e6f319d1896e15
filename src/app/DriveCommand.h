#pragma once

#include <cstdint>
#include <optional>

namespace velmora::app {

// `velmora serve` and `velmora mount`: runs the drive in the foreground as this user's one
// instance until SIGINT or SIGTERM, then the stop sequence: uploads in flight get 1.5 seconds to
// finish (saves left stay journaled and are reported as kept), the rest of the stop at most 2.0
// seconds more.
//
// Holds the instance lock for its whole run (a second instance is refused and told the holder's
// pid) and keeps the status file current. `serve` starts the server on the stored configuration
// without mounting (`port` overrides the configured port for this run only); `mount` runs the
// whole start sequence and ends with an error when the drive did not get mounted.
//
// Must be called on the process's main thread before it starts any other thread (it blocks
// SIGINT and SIGTERM for the whole process). Returns the exit code.
struct DriveCommandOptions {
    bool mount = false;
    std::optional<std::uint16_t> port;
    // The server answers programs of every local user, not only this user's.
    bool allowOtherUsers = false;
};
int runDriveCommand(const DriveCommandOptions& options);

}  // namespace velmora::app
