#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/AppState.h"
#include "app/ConfigStore.h"
#include "app/DriveServices.h"
#include "app/EncryptionActions.h"

namespace velmora::app {

// The bucket a user brings without an account: what the storage form holds.
struct BucketForm {
    std::string accountOrEndpoint;  // an R2 account id, or an endpoint URL ("https://..." or a host name)
    std::string accessKeyId;
    std::string secretAccessKey;    // empty: keep the one already stored
    std::string bucket;
};

// What the settings window's controls do, without any widget: settings written to the live
// configuration and config.json (where `velmora serve`, `mount` and the user service read them
// too), the bucket form's test and connect, sign-out and the encryption actions. The window asks,
// shows what comes back and refreshes from the live configuration afterwards.
//
// Main thread, like the AppState it is given; the callbacks run there too.
class SettingsActions {
public:
    // All borrowed; they must outlive this object.
    SettingsActions(AppState& state, ConfigStore& store, EncryptionActions::Generators generators);

    EncryptionActions& encryption() { return encryption_; }
    const EncryptionActions& encryption() const { return encryption_; }

    // Edits a copy of the live configuration with `edit`, hands it to the drive and saves it. The
    // refusal's one line, changing nothing, otherwise.
    std::optional<std::string> change(const std::function<void(config::VelmoraConfig&)>& edit);

    // The form's first missing field, as a line for the user; nothing when it is complete.
    // `secretStored`: an empty secret field keeps the stored secret.
    static std::optional<std::string> missingField(const BucketForm& form, bool secretStored);
    // The form's first problem: a missing field, or a bucket name `velmora config set` would
    // refuse (bucketNameProblem); nothing when the form may be tested or connected.
    static std::optional<std::string> formProblem(const BucketForm& form, bool secretStored);
    // `base` with the form's bucket: an entry with "://", "." or ":" is an endpoint (its host
    // then also stands for the account id, which only names an endpoint when there is none),
    // anything else an account id with the endpoint cleared.
    static config::VelmoraConfig withBucket(config::VelmoraConfig base, const BucketForm& form);
    // Lists the form's bucket with a fresh client (the drive's own connection test); `done` gets
    // the outcome with its message on one line (a failed request in the upload path's words).
    void testConnection(const BucketForm& form, std::function<void(ConnectionTestResult)> done);
    // How a connect ended.
    struct ConnectOutcome {
        enum class Kind {
            starting,  // saved; the drive starts
            refused,   // nothing saved or started; `line` says why
            // The bucket's settings were saved, but no secret store kept the secret typed in the
            // form, and nothing started: the user may keep it for this session only (connect
            // again with keepForSession) or give it in the environment (kEnvironmentLine).
            secretNotStored,
        };
        Kind kind = Kind::starting;
        std::string line;
        friend bool operator==(const ConnectOutcome&, const ConnectOutcome&) = default;
    };
    // The line that gives the secret in the environment, without the secret itself.
    static constexpr const char* kEnvironmentLine = "VELMORA_SECRET_ACCESS_KEY=<your secret access key>";
    // Saves the form's bucket (the secret to the secret store only) and starts the drive;
    // `started` runs when the start has ended, whatever its outcome. `keepForSession`: a secret
    // the store does not keep is held by this process for this run (AppState::keepSecretForSession).
    ConnectOutcome connect(const BucketForm& form, std::function<void()> started = {}, bool keepForSession = false);

    // Stops the drive, then forgets the account's address and bucket. `done` gets the refusal's
    // one line, or nothing when signed out.
    void signOut(std::function<void(std::optional<std::string>)> done);

private:
    AppState& state_;
    ConfigStore& store_;
    EncryptionActions encryption_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

// The first line of `text`, trimmed; what the user sees of a longer message.
std::string firstLine(const std::string& text);

}  // namespace velmora::app
