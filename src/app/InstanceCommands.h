#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>

namespace velmora::app {

// `velmora status`: the running instance's state (DriveStatusModel's headline and saves line),
// mount path and pending uploads, read from its status file; with none running, the saves waiting
// in the journal and why the drive is not set up. Exit code 0 when an instance runs, 3 when none
// does.
int printDriveStatus(std::ostream& out);

// `velmora status --wait`: polls the running instance's status file every `poll` until its journal
// is empty (exit code 0) or `timeout` passed (exit code 1, naming the last error when there is one);
// no timeout waits as long as the instance runs. Exit code 3 when no instance runs (also when it
// ends while this waits). For scripts and backups.
int waitForUploads(std::ostream& out, std::ostream& err, std::optional<std::chrono::milliseconds> timeout,
                   std::chrono::milliseconds poll = std::chrono::milliseconds(250));

// `velmora unmount`: the tray application is asked to stop its drive (InstanceChannel) and keeps
// running; any other running instance is asked to stop (SIGTERM: it unmounts and stops its
// server), and waited for up to `patience` to end. Exit code 0 when it ended or none ran, 1 otherwise.
int stopRunningInstance(std::ostream& out, std::ostream& err,
                        std::chrono::milliseconds patience = std::chrono::seconds(15));

}  // namespace velmora::app
