#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.h"

namespace velmora::process {

// Error domain of a program that could not be run to its end. The program's own failure (a
// non-zero exit status) is not an error of this kind: it comes back in ProcessOutput.
inline constexpr const char* kErrorDomain = "VelmoraProcess";
enum ErrorCode : long {
    kCannotStart = 1,  // not found, not executable, or the pipes could not be made
    kTimedOut = 2,     // still running at the time-out; it was killed
    kWaitFailed = 3,   // the outcome could not be learned (polling or waiting failed)
};

struct RunOptions {
    // Written to the program's standard input, which is then closed. Absent: standard input is
    // /dev/null.
    std::optional<std::string> standardInput;
    // From the start of the program to the end of its output and its exit. At the time-out the
    // program (with its own children) is killed and run() returns kTimedOut.
    std::chrono::milliseconds timeout{30000};
    // Output beyond this many bytes per stream is read and discarded, so a chatty program neither
    // blocks nor fills memory.
    std::size_t maxOutputBytes = 16 * 1024 * 1024;
};

struct ProcessOutput {
    // The exit code when the program exited; 128 + the signal number when a signal ended it.
    int exitStatus = 0;
    std::string standardOutput;
    std::string standardError;
};

// Runs an outside program directly (no shell) with an argument vector and the environment of this
// process, waits for it to end and returns what it wrote. A `program` without a slash is looked up
// in PATH. Implementations are safe to call from several threads at once; each call blocks its
// caller until the program has ended or been killed.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    [[nodiscard]] virtual Result<ProcessOutput> run(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    const RunOptions& options) = 0;
    [[nodiscard]] Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& arguments) {
        return run(program, arguments, RunOptions{});
    }
};

}  // namespace velmora::process
