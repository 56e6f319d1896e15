/*
 * Logs each mounter call before its outcome is decided, so a mount that fails still shows in calls
 * and lastTarget; mountFailure stays set and fails later mounts until the test resets it.
 */
#include "support/FakeDriveEnvironment.h"

namespace velmora::test {

Status FakeDriveMounter::mount(const app::VolumeTarget& target) {
    lastTarget = target;
    calls.push_back("mount port=" + std::to_string(target.port));
    if (mountFailure) return *mountFailure;
    mountedPath = volumeAfterMount;
    return Status::success();
}

Status FakeDriveMounter::unmount(const std::filesystem::path&) {
    calls.push_back("unmount");
    mountedPath.reset();
    return Status::success();
}

std::optional<std::filesystem::path> FakeDriveMounter::getMountedVolumePath() {
    calls.push_back("find");
    return mountedPath;
}

}  // namespace velmora::test
