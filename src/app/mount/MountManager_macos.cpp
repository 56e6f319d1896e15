// macOS: the drive is mounted by Finder.
#include <memory>
#include <utility>

#include "BuildSettings.h"
#include "app/PlainSettings.h"
#include "app/mount/FinderMount.h"
#include "app/mount/MountCommands.h"
#include "app/mount/MountManager.h"

namespace velmora::mount {

MountManager::MountManager(process::ProcessRunner& runner, Sleeper& sleeper, Options options) {
    // Must come before the move below, which hands the options over to the backend.
    if (options.hostAlias.empty()) options.hostAlias = build::kHostAlias;
    backend_ = std::make_unique<FinderMount>(runner, sleeper, std::move(options));
}

MountManager::Options MountManager::defaultOptions() {
    Options options;
    options.hostAlias = build::kHostAlias;
    // blackIcon and whiteIcon stay empty here, so iconFor() gives this icon for "black" and
    // "white" too.
    options.iconSource = macos::kApplicationIcon;
    // Captures nothing, so it stays valid wherever the options are moved; the configuration is
    // loaded at each call.
    options.look = [] {
        const config::VelmoraConfig config = app::loadWithoutSecrets();
        return DriveLook{config.driveIcon, config.homeLink};
    };
    return options;
}

// Host and port play no part: ports 8080 and 9090 give the same path.
std::filesystem::path MountManager::defaultMountPath(const std::string&, std::uint16_t) {
    return macos::kDefaultMountPoint;
}

}  // namespace velmora::mount
