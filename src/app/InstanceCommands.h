#pragma once

#include <chrono>
#include <iosfwd>

namespace velmora::app {

// `velmora status`: the running instance's state texts, mount path and pending uploads, read from
// its status file. Exit code 0 when an instance runs, 3 when none does.
int printDriveStatus(std::ostream& out);

// `velmora unmount`: asks the running instance to stop (SIGTERM: it unmounts and stops its server)
// and waits up to `patience` for it to end. Exit code 0 when it ended or none ran, 1 otherwise.
int stopRunningInstance(std::ostream& out, std::ostream& err,
                        std::chrono::milliseconds patience = std::chrono::seconds(15));

}  // namespace velmora::app
