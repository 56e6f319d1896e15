#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/AppState.h"
#include "app/ConfigStore.h"
#include "core/Error.h"

namespace velmora::app {

// The words of the encryption settings, kept together so the window and its tests agree.
struct EncryptionTexts {
    // Shown with every passphrase the user sees, under the key itself.
    static constexpr const char* kWriteItDown =
        "Write this down: it is the only way to open your files on a new computer without another device.";
    static constexpr const char* kNewKeyTitle = "Your New Recovery Key";
    static constexpr const char* kCurrentKeyTitle = "Your Recovery Key";

    static constexpr const char* kMakeKeyQuestion = "Make a New Recovery Key?";
    static constexpr const char* kMakeKeyExplanation =
        "The new key seals everything you save from now on. Files saved earlier stay readable with the earlier key, "
        "on this computer and on computers you pair from now on, which receive all your keys.";
    static constexpr const char* kMakeKeyButton = "Make New Key";

    static constexpr const char* kShowKeyQuestion = "Show Your Recovery Key?";
    static constexpr const char* kShowKeyExplanation =
        "Anyone who sees this key can open your files. Make sure no one else can see your screen.";
    static constexpr const char* kShowKeyButton = "Show Key";

    static constexpr const char* kEncryptionNote =
        "Only your devices hold the key: file contents are stored encrypted and Velmora can't open them. File and "
        "folder names, sizes and dates stay visible in your bucket.";
    static constexpr const char* kNewKeyNote =
        "A new key seals what you save from now on; files saved earlier still open with the keys this computer keeps.";

    static constexpr const char* kSwitchRefusedTitle = "Encryption Was Not Changed";
    static constexpr const char* kMakeKeyRefusedTitle = "No New Key Was Made";
    static constexpr const char* kShowKeyRefusedTitle = "No Recovery Key to Show";

    static constexpr const char* kSwitchSecretsUnavailable =
        "The secret store could not be read, so encryption was not changed: unlock the keyring and try again";
    static constexpr const char* kMakeKeySecretsUnavailable =
        "The secret store could not be read, so no new key was made: unlock the keyring and try again";
    static constexpr const char* kKeyNotStored =
        "No secret store could keep the encryption key, so nothing was changed: unlock the keyring or start a "
        "Secret Service, or give the key in VELMORA_ENCRYPTION_PASSPHRASE";
    static constexpr const char* kTooManyKeys =
        "This computer already keeps as many earlier keys as it can, so no new key was made";
    static constexpr const char* kShowKeySecretsUnavailable =
        "The secret store could not be read: unlock the keyring and try again";
    static constexpr const char* kNoKey =
        "This computer has no recovery key yet: switch encryption on or make a new key first";
};

// What the encryption controls do, without any widget: the settings window asks, presents what
// comes back and shows the live configuration afterwards.
//
// A change is made to a copy of the live configuration and handed to AppState::setConfig first;
// only a change it accepted is saved, so a refusal leaves the live and the stored configuration
// as they were. Nothing is changed from a configuration whose secrets could not be read: the keys
// it would save or hand on are not known.
//
// Main thread, like the AppState it is given.
class EncryptionActions {
public:
    // Make passphrases; the window passes its recovery-key forms, tests their own.
    struct Generators {
        std::function<std::string()> recoveryKey;        // "Make a New Key..."
        std::function<std::string()> defaultPassphrase;  // encryption switched on without a passphrase
    };

    // What an action ended with.
    struct Outcome {
        // Why nothing was changed: one line for the user. Empty when the action was carried out.
        std::optional<std::string> error;
        // A passphrase this action made, to be shown to the user once.
        std::optional<std::string> newPassphrase;
        bool ok() const { return !error.has_value(); }
    };

    // All borrowed; they must outlive this object.
    EncryptionActions(AppState& state, ConfigStore& store, Generators generators);

    // Switches encryption on or off. On without a passphrase makes one (defaultPassphrase).
    Outcome setEncryptionEnabled(bool enabled);
    // Makes a new current key (recoveryKey) and keeps the one it replaces among the earlier keys,
    // so what it sealed stays readable. Leaves the encryption switch as it is.
    Outcome makeNewKey();
    // The current passphrase, or why there is none to show (Error description: one line).
    Result<std::string> recoveryKey() const;
    // Whether the recovery key may be shown as saved: one exists and encryption is on.
    bool recoveryKeySaved() const;

private:
    // Hands `next` to the live configuration, then saves it; the refusal's one line otherwise (also
    // when the secret store did not keep a key it changed: then nothing stays changed).
    std::optional<std::string> apply(const config::VelmoraConfig& next);

    AppState& state_;
    ConfigStore& store_;
    Generators generators_;
};

}  // namespace velmora::app
