#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velmora::test {

// The velmora program of this build, run as a child process with this process's environment.

struct Outcome {
    int exitCode = -1;  // -1: killed after the time-out
    std::string out;
    std::string err;
};

// Runs velmora with `args`, `input` on its standard input, and waits (at most 20 s).
Outcome runVelmora(const std::vector<std::string>& args, const std::string& input = {});

// `velmora serve --port 0` plus `extraArguments` in the background, its standard output on a
// pipe; killed with SIGKILL on destruction if still running. `port` is 0 when it did not start.
struct ServeInBackground {
    pid_t pid = -1;
    FILE* out = nullptr;
    std::uint16_t port = 0;

    explicit ServeInBackground(const std::vector<std::string>& extraArguments = {});
    ~ServeInBackground();
    ServeInBackground(const ServeInBackground&) = delete;
    ServeInBackground& operator=(const ServeInBackground&) = delete;

    // The exit status once it ended by itself; -1 after `timeout`.
    int waitForExit(std::chrono::milliseconds timeout);
    // Ends it at once, as a crash would.
    void kill();
};

}  // namespace velmora::test
