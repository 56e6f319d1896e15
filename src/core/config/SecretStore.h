#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velmora::config {

// The per-user secret store: generic-password items addressed by the fixed service name
// kSecretService and an account name equal to `key`; the value is the UTF-8 text.
//
// Every operation is best effort and bounded in time: a store that is locked, missing or not
// answering reads as unavailable (never as holding nothing) and fails save() and remove(), and no
// operation ever asks the user to unlock anything. Implementations are safe for concurrent calls.
// Never log or otherwise write a value obtained here.
struct SecretLookup {
    enum class State {
        found,        // `value` holds the text
        absent,       // the store answered: no item of that name (or one without bytes, or not UTF-8)
        unavailable,  // the store did not answer in time, is not running, or the item is locked
    };
    State state = State::absent;
    std::string value;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    [[nodiscard]] virtual SecretLookup lookup(const std::string& key) = 0;
    // The stored text, or nothing when it is absent or the store is unavailable.
    [[nodiscard]] std::optional<std::string> load(const std::string& key) {
        auto found = lookup(key);
        if (found.state != SecretLookup::State::found) return std::nullopt;
        return std::move(found.value);
    }
    // Replaces every item of (service, key) by one holding `value`. True when it was stored.
    virtual bool save(const std::string& key, const std::string& value) = 0;
    // Removes the items of (service, key). True when none is left.
    virtual bool remove(const std::string& key) = 0;
};

inline constexpr const char* kSecretService = "com.velmora.drive";
inline constexpr const char* kSecretAccessKeyItem = "secretAccessKey";
inline constexpr const char* kEncryptionPassphraseItem = "encryptionPassphrase";
// Earlier passphrases, still needed to open what they sealed: "encryptionPassphrase.previous.1"
// (the oldest), ".2", and so on without gaps.
inline constexpr const char* kPreviousPassphraseItemPrefix = "encryptionPassphrase.previous.";
inline constexpr std::size_t kMaximumPreviousPassphrases = 64;

// The store the application uses: the system's store (KeychainHelper) with the environment's
// secrets laid over it (EnvironmentSecretOverlay). Created on first use, kept for the process.
SecretStore& defaultSecretStore();

}  // namespace velmora::config
