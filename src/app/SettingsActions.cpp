/*
 * Checks what the settings window hands over, applies it to the live configuration and then saves
 * it. change() and connect() call AppState::setConfig() first and save only what it accepted.
 * testConnection() and connect() share formProblem() and withBucket(), so a form is tested with
 * the same settings it would be connected with. signOut() edits the configuration only once the
 * drive has stopped.
 */
#include "app/SettingsActions.h"

#include <utility>

#include "app/ConfigCommand.h"

namespace velmora::app {
namespace {

constexpr const char* kSecretsUnavailable =
    "The secret store could not be read, so the bucket was not changed: unlock the keyring and try again";

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    // Text of blanks only must end here: substr() would throw with npos as its start.
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// "localhost:9000" counts by its colon and "s3.example.com" by its dots; a bare "localhost" is
// taken for an account id.
bool isEndpoint(const std::string& entry) {
    return entry.find("://") != std::string::npos || entry.find('.') != std::string::npos ||
           entry.find(':') != std::string::npos;
}

// "https://host:port/path" -> "host".
std::string hostOf(const std::string& endpoint) {
    std::string rest = endpoint;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/:?#"));
    return rest;
}

}  // namespace

std::string firstLine(const std::string& text) { return trimmed(text.substr(0, text.find('\n'))); }

SettingsActions::SettingsActions(AppState& state, ConfigStore& store, EncryptionActions::Generators generators)
    : state_(state), store_(store), encryption_(state, store, std::move(generators)) {}

std::optional<std::string> SettingsActions::change(const std::function<void(config::VelmoraConfig&)>& edit) {
    config::VelmoraConfig next = state_.config();
    edit(next);
    Status applied = state_.setConfig(next);
    if (!applied.ok()) return firstLine(applied.error().description);
    store_.save(next);
    return std::nullopt;
}

std::optional<std::string> SettingsActions::missingField(const BucketForm& form, bool secretStored) {
    if (trimmed(form.accountOrEndpoint).empty()) return "Enter your account ID or the endpoint of your storage";
    if (trimmed(form.accessKeyId).empty()) return "Enter the access key ID";
    // The secret is the one field that is not trimmed, here or in withBucket(): it is used exactly
    // as typed.
    if (form.secretAccessKey.empty() && !secretStored) return "Enter the secret access key";
    if (trimmed(form.bucket).empty()) return "Enter the name of the bucket";
    return std::nullopt;
}

std::optional<std::string> SettingsActions::formProblem(const BucketForm& form, bool secretStored) {
    if (auto missing = missingField(form, secretStored)) return missing;
    // The same rules as `velmora config set bucketName`.
    if (auto problem = bucketNameProblem(trimmed(form.bucket))) return "Check the bucket name: " + *problem;
    return std::nullopt;
}

config::VelmoraConfig SettingsActions::withBucket(config::VelmoraConfig base, const BucketForm& form) {
    const std::string entry = trimmed(form.accountOrEndpoint);
    if (isEndpoint(entry)) {
        base.customEndpoint = entry;
        base.accountId = hostOf(entry);
    } else {
        // Without this an endpoint from an earlier setup would stay in force beside the new
        // account id.
        base.customEndpoint.clear();
        base.accountId = entry;
    }
    base.accessKeyId = trimmed(form.accessKeyId);
    // An empty field leaves the secret of `base`, so `secretStored` in the checks has to speak of
    // that same configuration.
    if (!form.secretAccessKey.empty()) base.secretAccessKey = form.secretAccessKey;
    base.bucketName = trimmed(form.bucket);
    return base;
}

void SettingsActions::testConnection(const BucketForm& form, std::function<void(ConnectionTestResult)> done) {
    const config::VelmoraConfig& live = state_.config();
    if (auto problem = formProblem(form, !live.secretAccessKey.empty())) {
        // `done` runs here before testConnection() returns, so a caller must be ready for it by
        // then.
        done({false, *problem});
        return;
    }
    state_.testConnection(withBucket(live, form), [done = std::move(done)](ConnectionTestResult result) {
        result.message = firstLine(result.message);
        done(std::move(result));
    });
}

SettingsActions::ConnectOutcome SettingsActions::connect(const BucketForm& form, std::function<void()> started,
                                                         bool keepForSession) {
    using Kind = ConnectOutcome::Kind;
    // A copy, not a reference: setConfig() below replaces the live configuration, and this is what
    // gets put back if the secret cannot be stored.
    const config::VelmoraConfig live = state_.config();
    // Keys the store could not give would be missing for the drive's encryption.
    if (live.secretsUnavailable && live.encryptionEnabled) return {Kind::refused, kSecretsUnavailable};
    if (auto problem = formProblem(form, !live.secretAccessKey.empty())) return {Kind::refused, *problem};
    config::VelmoraConfig next = withBucket(live, form);
    Status applied = state_.setConfig(next);
    if (!applied.ok()) return {Kind::refused, firstLine(applied.error().description)};
    const bool stored = store_.save(next);
    // A failed save matters here only for a newly typed secret; with the field left empty, connect
    // goes on with the one already live.
    const bool typedSecretLost = !stored && !form.secretAccessKey.empty();
    if (typedSecretLost && !keepForSession) {
        // Nothing runs on a secret that is nowhere but in this window until the user says so.
        (void)state_.setConfig(live);
        return {Kind::secretNotStored,
                "The secret access key was not stored: no secret store (Secret Service) is usable here"};
    }
    // Any typed secret is reported, with true when only this run holds it and false when the store
    // took it. An empty field makes no call.
    if (typedSecretLost || !form.secretAccessKey.empty()) state_.keepSecretForSession(typedSecretLost);
    state_.startDrive(std::move(started));
    return {};
}

void SettingsActions::signOut(std::function<void(std::optional<std::string>)> done) {
    // The stop may end after this object is gone. lifetime_ dies with the object, so the check
    // below returns before `this` is used; `done` is then not called.
    std::weak_ptr<int> alive = lifetime_;
    state_.stopDrive([this, alive, done = std::move(done)] {
        if (alive.expired()) return;
        auto refused = change([](config::VelmoraConfig& c) {
            // The access key, its secret and the encryption settings are left in the
            // configuration.
            c.userEmail.clear();
            c.bucketName.clear();
        });
        if (done) done(std::move(refused));
    });
}

}  // namespace velmora::app
