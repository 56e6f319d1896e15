#include "app/SystemPathOpener.h"

#include <chrono>
#include <string>

namespace velmora::app {

Status SystemPathOpener::open(const std::filesystem::path& path) {
#ifdef __APPLE__
    const std::string program = "/usr/bin/open";
#else
    const std::string program = "xdg-open";
#endif
    process::RunOptions options;
    // The opener hands the folder to the file manager and returns; the limit only guards against
    // a handler that never does.
    options.timeout = std::chrono::seconds(30);
    // "--" is not understood by every handler, so a path that could read as an option is made
    // absolute instead.
    std::filesystem::path target = path.is_absolute() ? path : std::filesystem::absolute(path);
    auto ran = runner_.run(program, {target.string()}, options);
    if (!ran.ok()) return ran.error();
    if (ran->exitStatus != 0) {
        return Error{"VelmoraOpen", ran->exitStatus, program + " could not open " + target.string()};
    }
    return Status::success();
}

}  // namespace velmora::app
