// Linux: the drive is a GVfs mount.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "BuildSettings.h"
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
    options.iconSource = "/usr/share/icons/hicolor/scalable/apps/com.velmora.drive.svg";
    return options;
}

fs::path MountManager::defaultMountPath(const std::string& hostAlias, std::uint16_t port) {
    fs::path runtime;
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && value[0] == '/') {
        runtime = value;
    } else {
        runtime = fs::path("/run/user") / std::to_string(::getuid());
    }
    // GVfs names the FUSE folder after the mount: host, port, TLS and the escaped base path.
    return runtime / "gvfs" /
           ("dav:host=" + hostAlias + ",port=" + std::to_string(port) + ",ssl=false,prefix=%2F" +
            std::string(kVolumeName));
}

}  // namespace velmora::mount
