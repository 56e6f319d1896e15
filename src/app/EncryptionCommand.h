#pragma once

#include <atomic>
#include <chrono>
#include <iosfwd>

#include "core/config/SecretStore.h"
#include "core/r2/R2Client.h"

namespace velmora::app {

// `velmora encryption status` and `velmora encryption reencrypt`: which keys the bucket's files are
// sealed with, and sealing the files not sealed with the current key from a terminal.
//
// Both need encryption on and a passphrase; without them they say so in one line and fail. Both
// return the process exit code; results go to `out`, refusals and failures to `err`. Run on one
// thread; `cancel` (set from a signal watcher) ends them early.
class EncryptionCommand {
public:
    struct Options {
        // How often a drive's progress is looked at, and how long to wait for a running drive to
        // show any progress before giving up on it.
        std::chrono::milliseconds pollInterval{500};
        std::chrono::milliseconds startPatience{std::chrono::seconds(30)};
    };

    // `secrets` is borrowed for the duration of each call.
    explicit EncryptionCommand(config::SecretStore& secrets) : EncryptionCommand(secrets, Options{}) {}
    EncryptionCommand(config::SecretStore& secrets, Options options) : secrets_(secrets), options_(options) {}

    // Counts the bucket's files by the key that sealed them.
    int status(std::ostream& out, std::ostream& err, const std::atomic<bool>& cancel);
    // Without a running drive: seals every file not sealed with the current key here, resuming an
    // earlier walk. With one: follows the running drive doing it until it is done.
    int reencrypt(std::ostream& out, std::ostream& err, const std::atomic<bool>& cancel);

private:
    int follow(const r2::R2ClientSettings& settings, std::ostream& out, std::ostream& err,
               const std::atomic<bool>& cancel);

    config::SecretStore& secrets_;
    Options options_;
};

}  // namespace velmora::app
