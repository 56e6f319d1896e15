#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "core/config/SecretStore.h"

namespace velmora::app {

// `velmora config show` and `velmora config set FIELD [VALUE]`: the stored configuration from a
// terminal, for machines without a desktop.
//
// FIELD is a key of config.json (accountId, accessKeyId, bucketName, customEndpoint,
// encryptionEnabled, mountPath, localPort, userEmail, userId) or a secret (secretAccessKey,
// encryptionPassphrase). A secret's value is never taken from the command line, where other users
// of the machine can read it: it is the first line of `in`, and an empty line removes the stored
// secret (not the encryption passphrase, which is only ever replaced: the one it replaces is kept
// among the earlier ones, and nothing changes while the secret store cannot be read). Secrets go
// to the secret store only and are shown masked; of the earlier passphrases only the count is shown.
//
// Both return the process exit code; messages go to `out` (results) and `err` (refusals).
// Run on one thread; they read and write the configuration file and the secret store.
class ConfigCommand {
public:
    // `secrets` is borrowed for the duration of each call.
    explicit ConfigCommand(config::SecretStore& secrets) : secrets_(secrets) {}

    int show(std::ostream& out);
    // `interactive`: `in` is the user's terminal, so prompt on `err` and turn echo off.
    int set(const std::string& field, const std::optional<std::string>& value, std::istream& in, bool interactive,
            std::ostream& out, std::ostream& err);

private:
    int setSecret(const std::string& field, const std::optional<std::string>& value, std::istream& in, bool interactive,
                  std::ostream& out, std::ostream& err);
    // A new current passphrase; the one it replaces is kept among the earlier ones.
    int replacePassphrase(const std::string& next, std::ostream& out, std::ostream& err);

    config::SecretStore& secrets_;
};

}  // namespace velmora::app
