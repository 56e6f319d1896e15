#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "app/AppState.h"
#include "app/StatusFile.h"

namespace velmora::app {

// Keeps the status file current for the instance that holds the instance lock: rewrites it on
// every change the controller announces, and on refresh() when only the bytes of uploads moved.
// Changes of the pending uploads are written at once, but at most one write per kMinimumInterval:
// one that came sooner waits (behind()) for the owner's next refresh(). Removes the file when
// destroyed (a clean exit leaves no stale state behind).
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
    static constexpr std::chrono::milliseconds kMinimumInterval{100};

    // Writes the file if anything in it would change.
    void refresh();
    // A change of the pending uploads waits for refresh(), which may write from nextWrite() on.
    bool behind() const { return behind_; }
    std::chrono::steady_clock::time_point nextWrite() const { return writtenAt_ + kMinimumInterval; }

private:
    DriveStatus current() const;
    void write(bool onlyIfChanged);

    AppState& state_;
    std::filesystem::path path_;
    std::optional<std::filesystem::path> volumePath_;
    DriveStatus written_;
    std::chrono::steady_clock::time_point writtenAt_{};
    bool behind_ = false;
    AppState::ObserverId observer_;
};

}  // namespace velmora::app
