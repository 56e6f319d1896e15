// Linux: the drive is a GVfs mount.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "BuildSettings.h"
#include "app/PlainSettings.h"
#include "app/mount/GvfsMount.h"
#include "app/mount/MountCommands.h"
#include "app/mount/MountManager.h"

namespace velmora::mount {
namespace fs = std::filesystem;

MountManager::MountManager(process::ProcessRunner& runner, Sleeper& sleeper, Options options) {
    if (options.hostAlias.empty()) options.hostAlias = build::kHostAlias;
    backend_ = std::make_unique<GvfsMount>(runner, sleeper, std::move(options));
}

MountManager::Options MountManager::defaultOptions() {
    Options options;
    options.hostAlias = build::kHostAlias;
    const std::string icons = "/usr/share/icons/hicolor/scalable/apps/";
    options.iconSource = icons + "com.velmora.drive.svg";
    options.blackIcon = icons + "com.velmora.drive-black.svg";
    options.whiteIcon = icons + "com.velmora.drive-white.svg";
    options.look = [] {
        const config::VelmoraConfig config = app::loadWithoutSecrets();
        return DriveLook{config.driveIcon, config.homeLink};
    };
    return options;
}

fs::path MountManager::defaultMountPath(const std::string& hostAlias, std::uint16_t port) {
    fs::path runtime;
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && value[0] == '/') {
        runtime = value;
    } else {
        runtime = fs::path("/run/user") / std::to_string(::getuid());
    }
    // GVfs mounts the highest folder of the server that speaks WebDAV, which for the drive's
    // server is its root: the FUSE folder is named after host, port and TLS, and the volume is
    // the base path's folder inside it.
    return runtime / "gvfs" / ("dav:host=" + hostAlias + ",port=" + std::to_string(port) + ",ssl=false") /
           std::string(kVolumeName);
}

}  // namespace velmora::mount
