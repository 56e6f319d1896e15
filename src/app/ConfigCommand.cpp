#include "app/ConfigCommand.h"

#include <termios.h>
#include <unistd.h>

#include <istream>
#include <ostream>

#include "core/config/EnvironmentSecretOverlay.h"
#include "core/config/VelmoraConfig.h"
#include "core/util/Text.h"

namespace velmora::app {
namespace {

using config::VelmoraConfig;

const char* const kTextFields[] = {"accountId", "accessKeyId", "bucketName", "customEndpoint",
                                   "mountPath", "userEmail",   "userId"};

std::string* textField(VelmoraConfig& config, const std::string& field) {
    if (field == "accountId") return &config.accountId;
    if (field == "accessKeyId") return &config.accessKeyId;
    if (field == "bucketName") return &config.bucketName;
    if (field == "customEndpoint") return &config.customEndpoint;
    if (field == "mountPath") return &config.mountPath;
    if (field == "userEmail") return &config.userEmail;
    if (field == "userId") return &config.userId;
    return nullptr;
}

bool isSecretField(const std::string& field) {
    return field == config::kSecretAccessKeyItem || field == config::kEncryptionPassphraseItem;
}

std::optional<bool> parseSwitch(const std::string& value) {
    std::string lower = text::toLowerAscii(value);
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return true;
    if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return false;
    return std::nullopt;
}

std::string masked(const std::string& key, const std::string& value) {
    if (value.empty()) return "(not set)";
    if (config::EnvironmentSecretOverlay::environmentSecret(key)) {
        return std::string("******** (from ") +
               (key == config::kSecretAccessKeyItem ? "VELMORA_SECRET_ACCESS_KEY" : "VELMORA_ENCRYPTION_PASSPHRASE") +
               ")";
    }
    return "********";
}

// Turns terminal echo off for its lifetime, so a typed secret does not stay on the screen.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

int ConfigCommand::show(std::ostream& out) {
    VelmoraConfig config = VelmoraConfig::load(secrets_);
    out << "accountId: " << config.accountId << "\n"
        << "accessKeyId: " << config.accessKeyId << "\n"
        << "secretAccessKey: " << masked(config::kSecretAccessKeyItem, config.secretAccessKey) << "\n"
        << "bucketName: " << config.bucketName << "\n"
        << "customEndpoint: " << config.customEndpoint << "\n"
        << "encryptionEnabled: " << (config.encryptionEnabled ? "true" : "false") << "\n"
        << "encryptionPassphrase: " << masked(config::kEncryptionPassphraseItem, config.encryptionPassphrase) << "\n"
        << "previousEncryptionPassphrases: "
        << (config.secretsUnavailable ? std::string("unknown (the secret store could not be read)")
                                      : std::to_string(config.previousEncryptionPassphrases.size()) + " kept")
        << "\n"
        << "mountPath: " << config.mountPath << "\n"
        << "localPort: " << config.localPort << "\n"
        << "cacheLimit: " << (config.cacheLimit ? std::to_string(config.cacheLimit) + " bytes" : "Automatic") << "\n"
        << "userEmail: " << config.userEmail << "\n"
        << "userId: " << config.userId << "\n"
        << "configured: " << (config.isConfigured() ? "yes" : "no") << "\n";
    return 0;
}

int ConfigCommand::set(const std::string& field, const std::optional<std::string>& value, std::istream& in,
                       bool interactive, std::ostream& out, std::ostream& err) {
    if (isSecretField(field)) return setSecret(field, value, in, interactive, out, err);
    if (!value) {
        err << "velmora: config set " << field << " needs a value\n";
        return 2;
    }
    if (!text::isValidUtf8(*value)) {
        err << "velmora: the value is not UTF-8 text\n";
        return 2;
    }
    VelmoraConfig config = VelmoraConfig::load(secrets_);
    if (std::string* text = textField(config, field)) {
        *text = *value;
    } else if (field == "encryptionEnabled") {
        auto enabled = parseSwitch(*value);
        if (!enabled) {
            err << "velmora: encryptionEnabled is true or false\n";
            return 2;
        }
        config.encryptionEnabled = *enabled;
    } else if (field == "localPort") {
        auto port = text::parseDecimal(*value);
        if (!port || *port < 1 || *port > 65535 || value->front() == '+' || value->front() == '-') {
            err << "velmora: localPort is a number from 1 to 65535\n";
            return 2;
        }
        config.localPort = static_cast<std::uint16_t>(*port);
    } else if (field == "cacheLimit") {
        auto limit = text::toLowerAscii(*value) == "automatic" ? std::optional<std::uint64_t>(0)
                                                               : text::parseByteSize(*value);
        if (!limit) {
            err << "velmora: cacheLimit is a size such as 5GB, 500MiB or 2000000000 (bytes), or Automatic\n";
            return 2;
        }
        config.cacheLimit = *limit;
    } else {
        err << "velmora: unknown field \"" << field << "\"; fields are";
        for (const char* name : kTextFields) err << " " << name;
        err << " encryptionEnabled localPort cacheLimit secretAccessKey encryptionPassphrase\n";
        return 2;
    }
    // Save the plain fields only: empty secrets leave the stored ones untouched.
    VelmoraConfig toSave = config;
    toSave.secretAccessKey.clear();
    toSave.encryptionPassphrase.clear();
    toSave.save(secrets_);
    VelmoraConfig reloaded = VelmoraConfig::load(secrets_);
    reloaded.secretAccessKey = config.secretAccessKey;
    reloaded.encryptionPassphrase = config.encryptionPassphrase;
    if (!(reloaded == config)) {
        err << "velmora: could not save " << VelmoraConfig::configURL().string() << "\n";
        return 1;
    }
    out << field << " saved\n";
    return 0;
}

int ConfigCommand::setSecret(const std::string& field, const std::optional<std::string>& value, std::istream& in,
                             bool interactive, std::ostream& out, std::ostream& err) {
    if (value) {
        err << "velmora: " << field
            << " is a secret and is read from standard input, not from the command line "
               "(for example: velmora config set "
            << field << " < file)\n";
        return 2;
    }
    std::string secret;
    {
        std::optional<EchoOff> echoOff;
        if (interactive) {
            err << field << ": " << std::flush;
            echoOff.emplace();
        }
        std::getline(in, secret);
        if (interactive) err << "\n";
    }
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    if (!text::isValidUtf8(secret)) {
        err << "velmora: the secret is not UTF-8 text\n";
        return 2;
    }
    if (field == config::kEncryptionPassphraseItem) return replacePassphrase(secret, out, err);
    bool stored = secret.empty() ? secrets_.remove(field) : secrets_.save(field, secret);
    if (!stored) {
        err << "velmora: the secret store did not accept " << field
            << " (is a Secret Service such as GNOME Keyring running and unlocked?)\n";
        return 1;
    }
    out << field << (secret.empty() ? " removed\n" : " saved\n");
    return 0;
}

int ConfigCommand::replacePassphrase(const std::string& next, std::ostream& out, std::ostream& err) {
    const char* const field = config::kEncryptionPassphraseItem;
    if (next.empty()) {
        err << "velmora: an empty encryptionPassphrase is refused: what the current one sealed would no longer "
               "open; give the new passphrase instead\n";
        return 2;
    }
    if (config::EnvironmentSecretOverlay::environmentSecret(field)) {
        err << "velmora: VELMORA_ENCRYPTION_PASSPHRASE is set and would be used instead; unset it to change the "
               "stored passphrase\n";
        return 1;
    }
    VelmoraConfig config = VelmoraConfig::load(secrets_);
    if (config.secretsUnavailable) {
        err << "velmora: the secret store could not be read, so the passphrase was not changed: unlock the keyring "
               "(is a Secret Service such as GNOME Keyring running?) and try again\n";
        return 1;
    }
    const std::size_t keptBefore = config.previousEncryptionPassphrases.size();
    if (!config.replacePassphrase(next)) {
        err << "velmora: " << config::kMaximumPreviousPassphrases
            << " earlier passphrases are already kept, so no new one can be set\n";
        return 1;
    }
    // The replaced passphrase is stored among the earlier ones before the new one takes its place,
    // so a failure between the two loses nothing.
    if (config.previousEncryptionPassphrases.size() > keptBefore) {
        const std::string item = config::kPreviousPassphraseItemPrefix + std::to_string(keptBefore + 1);
        if (!secrets_.save(item, config.previousEncryptionPassphrases.back())) {
            err << "velmora: the secret store did not keep the earlier passphrase, so the passphrase was not "
                   "changed (is a Secret Service such as GNOME Keyring running and unlocked?)\n";
            return 1;
        }
    }
    if (!secrets_.save(field, config.encryptionPassphrase)) {
        err << "velmora: the secret store did not accept " << field
            << " (is a Secret Service such as GNOME Keyring running and unlocked?)\n";
        return 1;
    }
    out << field << " saved";
    if (config.previousEncryptionPassphrases.size() > keptBefore) out << "; the earlier one is kept to open older files";
    out << "\n";
    return 0;
}

}  // namespace velmora::app
