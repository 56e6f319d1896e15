#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/SecretStore.h"

namespace velmora::app {

// `velmora config show` and `velmora config set FIELD [VALUE]`: the stored configuration from a
// terminal, for machines without a desktop.
//
// FIELD is a key of config.json or a secret (secretAccessKey, encryptionPassphrase); fieldNames()
// lists them all. A value is checked before anything is saved: a bucket name against the S3
// naming rules, an endpoint as an absolute http(s) URL with a host (an empty value clears either),
// a mount path as an absolute folder, a port from 1024, a cache limit from 100 MB, a choice against
// its choices; a refusal is one line on `err` with exit code 2. A secret's value is never taken from the command line, where other users
// of the machine can read it: it is the first line of `in`, and an empty line removes the stored
// secret (not the encryption passphrase, which is only ever replaced: the one it replaces is kept
// among the earlier ones, and nothing changes while the secret store cannot be read). Secrets go
// to the secret store only and are shown masked; of the earlier passphrases only the count is shown.
//
// Both return the process exit code; messages go to `out` (results) and `err` (refusals).
// Run on one thread; they read and write the configuration file and the secret store.
// Why `name` is not an S3 bucket name (3 to 63 lowercase letters, digits, hyphens and dots,
// beginning and ending with a letter or digit, no "..", not an IPv4 address); nothing when it is.
std::optional<std::string> bucketNameProblem(std::string_view name);
// Why `endpoint` is not an absolute http:// or https:// URL with a host (and without a user,
// password or query); nothing when it is.
std::optional<std::string> endpointProblem(std::string_view endpoint);

class ConfigCommand {
public:
    // `secrets` is borrowed for the duration of each call.
    explicit ConfigCommand(config::SecretStore& secrets) : secrets_(secrets) {}

    // Every field `set` takes, in the order `show` prints them, with what it is (one line).
    struct Field {
        std::string name;
        std::string description;
    };
    static const std::vector<Field>& fields();
    static const std::vector<std::string>& fieldNames();

    // `set` refuses a localPort below this (the ports of system services, which need root) and a
    // cacheLimit below this, other than 0 (Automatic).
    static constexpr long long kLowestLocalPort = 1024;
    static constexpr std::uint64_t kSmallestCacheLimit = 100'000'000;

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
