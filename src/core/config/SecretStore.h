#pragma once

#include <optional>
#include <string>

namespace velmora::config {

// The per-user secret store: generic-password items addressed by the fixed service name
// kSecretService and an account name equal to `key`; the value is the UTF-8 text.
//
// Every operation is best effort and bounded in time: a store that is locked, missing or not
// answering counts as holding nothing on load() and as a failure on save() and remove(), and no
// operation ever asks the user to unlock anything. Implementations are safe for concurrent calls.
// Never log or otherwise write a value obtained here.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored text, or nothing when no readable item exists, it holds no bytes, or its bytes are
    // not UTF-8.
    [[nodiscard]] virtual std::optional<std::string> load(const std::string& key) = 0;
    // Replaces every item of (service, key) by one holding `value`. True when it was stored.
    virtual bool save(const std::string& key, const std::string& value) = 0;
    // Removes the items of (service, key). True when none is left.
    virtual bool remove(const std::string& key) = 0;
};

inline constexpr const char* kSecretService = "com.velmora.drive";
inline constexpr const char* kSecretAccessKeyItem = "secretAccessKey";
inline constexpr const char* kEncryptionPassphraseItem = "encryptionPassphrase";

// The store the application uses: the system's store (KeychainHelper) with the environment's
// secrets laid over it (EnvironmentSecretOverlay). Created on first use, kept for the process.
SecretStore& defaultSecretStore();

}  // namespace velmora::config
