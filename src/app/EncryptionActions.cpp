#include "app/EncryptionActions.h"

#include <utility>

namespace velmora::app {

EncryptionActions::EncryptionActions(AppState& state, ConfigStore& store, Generators generators)
    : state_(state), store_(store), generators_(std::move(generators)) {}

std::optional<std::string> EncryptionActions::apply(const config::VelmoraConfig& next) {
    // The controller checks a change only when a drive runs; a stopped drive would take a change
    // that cannot run later, so the same check is made here first.
    if (auto missing = AppState::missingPassphraseReason(next)) return *missing;
    const config::VelmoraConfig live = state_.config();
    Status applied = state_.setConfig(next);
    if (!applied.ok()) return applied.error().description;
    const bool keysChanged = next.encryptionPassphrase != live.encryptionPassphrase ||
                             next.previousEncryptionPassphrases != live.previousEncryptionPassphrases;
    if (!store_.save(next) && keysChanged) {
        // A key that is nowhere but in memory would be gone at the next start, with what it sealed:
        // the change is taken back, in the drive and in the file.
        (void)state_.setConfig(live);
        (void)store_.save(live);
        return std::string(EncryptionTexts::kKeyNotStored);
    }
    return std::nullopt;
}

EncryptionActions::Outcome EncryptionActions::setEncryptionEnabled(bool enabled) {
    const config::VelmoraConfig& live = state_.config();
    if (live.encryptionEnabled == enabled) return {};
    // A passphrase that could not be read may still be stored: a new one would replace it.
    if (live.secretsUnavailable) return {EncryptionTexts::kSwitchSecretsUnavailable, std::nullopt};
    config::VelmoraConfig next = live;
    next.encryptionEnabled = enabled;
    Outcome outcome;
    if (enabled && next.encryptionPassphrase.empty()) {
        next.encryptionPassphrase = generators_.defaultPassphrase();
        outcome.newPassphrase = next.encryptionPassphrase;
    }
    if (auto refused = apply(next)) return {std::move(refused), std::nullopt};
    return outcome;
}

EncryptionActions::Outcome EncryptionActions::makeNewKey() {
    config::VelmoraConfig next = state_.config();
    if (next.secretsUnavailable) return {EncryptionTexts::kMakeKeySecretsUnavailable, std::nullopt};
    std::string key = generators_.recoveryKey();
    if (!next.replacePassphrase(key)) return {EncryptionTexts::kTooManyKeys, std::nullopt};
    if (auto refused = apply(next)) return {std::move(refused), std::nullopt};
    return {std::nullopt, std::move(key)};
}

Result<std::string> EncryptionActions::recoveryKey() const {
    const config::VelmoraConfig& live = state_.config();
    if (!live.encryptionPassphrase.empty()) return live.encryptionPassphrase;
    return Error{"Velmora", 1,
                 live.secretsUnavailable ? EncryptionTexts::kShowKeySecretsUnavailable : EncryptionTexts::kNoKey};
}

bool EncryptionActions::recoveryKeySaved() const {
    const config::VelmoraConfig& live = state_.config();
    return live.encryptionEnabled && !live.encryptionPassphrase.empty();
}

}  // namespace velmora::app
