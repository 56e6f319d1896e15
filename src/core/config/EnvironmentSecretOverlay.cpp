/*
 * Puts secrets from the environment in front of another secret store, and builds the process-wide
 * store from the two. Lookups try the environment first and fall through to the inner store, while
 * removals go straight to the inner one.
 */
#include "core/config/EnvironmentSecretOverlay.h"

#include <cstdlib>

#include "core/config/KeychainHelper.h"

namespace velmora::config {

EnvironmentSecretOverlay::EnvironmentSecretOverlay(SecretStore& inner) : inner_(inner) {}

std::optional<std::string> EnvironmentSecretOverlay::environmentSecret(const std::string& key) {
    const char* variable = nullptr;
    if (key == kSecretAccessKeyItem) variable = "VELMORA_SECRET_ACCESS_KEY";
    if (key == kEncryptionPassphraseItem) variable = "VELMORA_ENCRYPTION_PASSPHRASE";
    if (!variable) return std::nullopt;
    const char* value = std::getenv(variable);
    if (!value || value[0] == '\0') return std::nullopt;
    return std::string(value);
}

SecretLookup EnvironmentSecretOverlay::lookup(const std::string& key) {
    if (auto fromEnvironment = environmentSecret(key)) return {SecretLookup::State::found, *fromEnvironment};
    return inner_.lookup(key);
}

bool EnvironmentSecretOverlay::save(const std::string& key, const std::string& value) {
    if (auto fromEnvironment = environmentSecret(key); fromEnvironment && *fromEnvironment == value) return true;
    return inner_.save(key, value);
}

// Only the stored secret goes: while the variable is set, a later lookup still finds its value.
bool EnvironmentSecretOverlay::remove(const std::string& key) {
    return inner_.remove(key);
}

SecretStore& defaultSecretStore() {
    // Declared before the overlay that refers to it, so that it is constructed first and destroyed
    // last.
    static KeychainHelper system;
    static EnvironmentSecretOverlay overlay(system);
    return overlay;
}

}  // namespace velmora::config
