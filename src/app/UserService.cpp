/*
 * Runs systemctl --user with the verb on the drive's unit and turns the outcome into a Status.
 * Code 1 means the program gave no outcome, code 2 that it ended with a nonzero exit status.
 */
#include "app/UserService.h"

#include <chrono>

#include "app/SettingsActions.h"

namespace velmora::app {

Status UserService::start() { return run("start"); }

Status UserService::stop() { return run("stop"); }

Status UserService::run(const std::string& verb) {
    process::RunOptions options;
    // A stop waits for the drive to finish its uploads in flight and unmount.
    options.timeout = std::chrono::seconds(60);
    options.maxOutputBytes = 64 * 1024;
    auto outcome = runner_.run("systemctl", {"--user", verb, kUnit}, options);
    const std::string what = verb == "start" ? "The service could not be started: " : "The service could not be stopped: ";
    if (!outcome.ok()) return Error{"VelmoraService", 1, what + firstLine(outcome.error().description)};
    if (outcome->exitStatus != 0) {
        std::string reason = firstLine(outcome->standardError);
        // Without this the message would end after its colon when systemctl wrote nothing to
        // standard error.
        if (reason.empty()) reason = "systemctl exited with status " + std::to_string(outcome->exitStatus);
        return Error{"VelmoraService", 2, what + reason};
    }
    return Status::success();
}

}  // namespace velmora::app
