#pragma once

#include "app/process/ProcessRunner.h"

namespace velmora::process {

// ProcessRunner on posix_spawn. The program runs in a process group of its own, so a time-out
// kills whatever it started as well; it inherits no descriptor of this process besides its three
// standard streams, an empty signal mask and default signal dispositions. Both output pipes and
// the input pipe are served by one poll() loop, so no amount of output in either stream can
// deadlock the exchange. Stateless: any thread may call run() at any time.
class PosixProcessRunner final : public ProcessRunner {
public:
    using ProcessRunner::run;
    [[nodiscard]] Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& arguments,
                                            const RunOptions& options) override;
};

}  // namespace velmora::process
