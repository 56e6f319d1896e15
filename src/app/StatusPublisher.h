#pragma once

#include <filesystem>
#include <optional>

#include "app/AppState.h"
#include "app/StatusFile.h"

namespace velmora::app {

// Keeps the status file current for the instance that holds the instance lock: rewrites it on
// every change the controller announces, and on refresh() when only the pending uploads moved.
// Removes the file when destroyed (a clean exit leaves no stale state behind).
//
// Threads: the controller's main thread, like the controller it observes; `state` must outlive it.
class StatusPublisher {
public:
    StatusPublisher(AppState& state, std::filesystem::path path = StatusFile::defaultPath());
    ~StatusPublisher();
    StatusPublisher(const StatusPublisher&) = delete;
    StatusPublisher& operator=(const StatusPublisher&) = delete;

    // Where the volume really is (the mount manager's answer), shown instead of config.mountPath.
    void setVolumePath(std::optional<std::filesystem::path> path);
    // Writes the file if anything in it would change.
    void refresh();

private:
    DriveStatus current() const;
    void write(bool onlyIfChanged);

    AppState& state_;
    std::filesystem::path path_;
    std::optional<std::filesystem::path> volumePath_;
    DriveStatus written_;
    AppState::ObserverId observer_;
};

}  // namespace velmora::app
