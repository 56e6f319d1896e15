#include "app/mount/MountManager.h"

#include <utility>

namespace velmora::mount {

MountManager::MountManager(process::ProcessRunner& runner, Sleeper& sleeper)
    : MountManager(runner, sleeper, defaultOptions()) {}

MountManager::MountManager(std::unique_ptr<MountBackend> backend) : backend_(std::move(backend)) {}

std::optional<std::filesystem::path> MountManager::getMountedVolumePath() {
    return backend_->getMountedVolumePath();
}

Status MountManager::mount(std::uint16_t port, const std::filesystem::path&) {
    return backend_->mount(port);
}

Status MountManager::unmount(const std::filesystem::path&) {
    return backend_->unmount();
}

bool MountManager::isMounted(const std::filesystem::path&) {
    return getMountedVolumePath().has_value();
}

std::filesystem::path MountManager::folderToOpen(const std::filesystem::path& mountPath) {
    if (auto volume = getMountedVolumePath()) return *volume;
    return mountPath;
}

std::string MountManager::volumeUrl(std::uint16_t port) const {
    return backend_->volumeUrl(port);
}

}  // namespace velmora::mount
