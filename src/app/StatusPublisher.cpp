#include "app/StatusPublisher.h"

#include "app/DriveStatusModel.h"

#include <unistd.h>

#include <system_error>

namespace velmora::app {

StatusPublisher::StatusPublisher(AppState& state, std::filesystem::path path) : state_(state), path_(std::move(path)) {
    observer_ = state_.addObserver([this](AppState::Property property) {
        if (property != AppState::Property::pendingUploads) return write(false);
        if (std::chrono::steady_clock::now() < nextWrite()) {
            behind_ = true;
        } else {
            write(true);
        }
    });
    write(false);
}

StatusPublisher::~StatusPublisher() {
    state_.removeObserver(observer_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void StatusPublisher::setVolumePath(std::optional<std::filesystem::path> path) {
    volumePath_ = std::move(path);
    write(true);
}

void StatusPublisher::refresh() {
    write(true);
}

DriveStatus StatusPublisher::current() const {
    DriveStatus status;
    status.statusMessage = state_.statusMessage();
    status.isMounted = state_.isMounted();
    status.isConnecting = state_.isConnecting();
    status.report = state_.driveReport();
    // The controller's own error first (it stops the drive); else the drive's latest failure.
    status.lastError = state_.lastError() ? state_.lastError() : status.report.lastError;
    status.notSetUp = notSetUpReason(state_.config());
    // Only the volume found mounted: a configured path may name another port or not exist yet.
    status.mountPath = volumePath_ && status.isMounted ? volumePath_->string() : std::string();
    status.port = state_.serverPort();
    status.pendingUploads = state_.pendingUploads();
    status.pid = ::getpid();
    return status;
}

void StatusPublisher::write(bool onlyIfChanged) {
    behind_ = false;
    DriveStatus status = current();
    if (onlyIfChanged && status == written_) return;
    written_ = status;
    writtenAt_ = std::chrono::steady_clock::now();
    // Best effort: `velmora status` then shows older state, which is all it can lose.
    (void)StatusFile::write(path_, status);
}

}  // namespace velmora::app
