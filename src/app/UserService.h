#pragma once

#include <string>

#include "app/process/ProcessRunner.h"
#include "core/Error.h"

namespace velmora::app {

// The systemd user service that runs the drive without a desktop session (velmora.service,
// `velmora mount`), started and stopped through systemctl --user. Blocking, each call bounded by
// a time-out; any thread.
class UserService {
public:
    static constexpr const char* kUnit = "velmora";

    // `runner` is borrowed and must outlive this.
    explicit UserService(process::ProcessRunner& runner) : runner_(runner) {}

    // An error's description is one line for the user (systemctl's own first line).
    [[nodiscard]] Status start();
    [[nodiscard]] Status stop();

private:
    Status run(const std::string& verb);

    process::ProcessRunner& runner_;
};

}  // namespace velmora::app
