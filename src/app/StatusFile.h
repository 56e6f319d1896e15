#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/DriveServices.h"
#include "core/Error.h"

namespace velmora::app {

// What the running instance publishes about its drive for `velmora status`.
struct DriveStatus {
    std::string statusMessage;
    bool isMounted = false;
    bool isConnecting = false;
    std::optional<std::string> lastError;
    // Why the drive of this instance cannot be started (DriveStatusModel's notSetUpReason of its
    // live configuration, secrets given in its environment included); nothing when it can.
    std::optional<std::string> notSetUp;
    std::string mountPath;
    std::optional<std::uint16_t> port;  // the running server's
    PendingUploads pendingUploads;
    drive::DriveReport report;
    pid_t pid = 0;

    friend bool operator==(const DriveStatus&, const DriveStatus&) = default;
};

// The status file in the user's runtime folder ($XDG_RUNTIME_DIR/velmora/status.json), a small
// JSON object rewritten whole (atomically, mode 600) on every change. Only the instance holding
// the instance lock writes it. Stateless functions; any thread.
class StatusFile {
public:
    static std::filesystem::path defaultPath();

    [[nodiscard]] static Status write(const std::filesystem::path& path, const DriveStatus& status);
    // Fails when the file is missing or does not hold a status.
    [[nodiscard]] static Result<DriveStatus> read(const std::filesystem::path& path);
};

}  // namespace velmora::app
