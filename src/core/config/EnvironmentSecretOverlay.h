#pragma once

#include <optional>
#include <string>

#include "core/config/SecretStore.h"

namespace velmora::config {

// Secrets given in the environment replace the stored ones for this process:
// VELMORA_SECRET_ACCESS_KEY for kSecretAccessKeyItem and VELMORA_ENCRYPTION_PASSPHRASE for
// kEncryptionPassphraseItem. A secret from the environment is never written to the store: saving
// exactly that value under its key is a no-op that reports success. Any other value, and every
// other key, goes to the underlying store. The environment is read on every call.
//
// `inner` is borrowed and must outlive the overlay. Safe for concurrent calls if `inner` is.
class EnvironmentSecretOverlay final : public SecretStore {
public:
    explicit EnvironmentSecretOverlay(SecretStore& inner);

    [[nodiscard]] SecretLookup lookup(const std::string& key) override;
    bool save(const std::string& key, const std::string& value) override;
    bool remove(const std::string& key) override;

    // The environment's value for `key`, or nothing when the variable is unset or empty.
    static std::optional<std::string> environmentSecret(const std::string& key);

private:
    SecretStore& inner_;
};

}  // namespace velmora::config
