/*
 * Shows the stored configuration and changes it one field at a time, checking a typed value before
 * anything is written. A plain field is changed in a freshly loaded VelmoraConfig, saved, and read
 * back to see whether the save worked. A secret takes another path: it is read from the input
 * stream and goes straight to the secret store, and a new encryption passphrase first has the
 * earlier one filed away. Both paths share the secrets_ store and return 0 for success, 2 for
 * refused input and 1 when the change could not be made.
 */
#include "app/ConfigCommand.h"

#include <curl/curl.h>
#include <termios.h>
#include <unistd.h>

#include <istream>
#include <ostream>
#include <vector>

#include "core/config/ConfigPlatform.h"
#include "core/config/EnvironmentSecretOverlay.h"
#include "core/config/VelmoraConfig.h"
#include "core/util/Paths.h"
#include "core/util/Text.h"

namespace velmora::app {
namespace {

using config::VelmoraConfig;

// Returns a pointer into the caller's config, so set can assign through it; it is valid as long as
// that object lives. nullptr means the name is not a plain text field, and set goes on to the
// branches with typed values. The two secrets are left out on purpose of the split: set has sent
// them to setSecret before.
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

// kUnlimited leaves the switch for the shared return, which also covers a value outside the
// enumeration.
const char* uploadSpeedName(config::UploadSpeed speed) {
    switch (speed) {
        case config::UploadSpeed::kLimited: return "limited";
        case config::UploadSpeed::kAdaptive: return "adaptive";
        case config::UploadSpeed::kUnlimited: break;
    }
    return "unlimited";
}

bool isDottedNumbers(std::string_view name) {
    int groups = 1;
    for (char c : name) {
        if (c == '.') {
            ++groups;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return groups == 4;
}

// These field names are also the keys under which the secret store holds the values, which is why
// setSecret can pass the field straight on.
bool isSecretField(const std::string& field) {
    return field == config::kSecretAccessKeyItem || field == config::kEncryptionPassphraseItem;
}

// Ignores ASCII case, so "On" gives true. Any other text gives nullopt instead of false, so that a
// typing error is refused and does not switch something off.
std::optional<bool> parseSwitch(const std::string& value) {
    std::string lower = text::toLowerAscii(value);
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return true;
    if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return false;
    return std::nullopt;
}

// The mask has the same length for every secret and so does not reveal the real one. A secret that
// comes from the environment is marked with its variable, because changing the stored one would
// not change what is in use.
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
    // When standard input is not a terminal, tcgetattr fails, active_ stays false and the
    // destructor changes nothing.
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        // Clears the ECHO bit alone; line editing and Ctrl-C keep working while the secret is
        // typed.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the switch. active_ is set only if the change
        // was accepted, so the destructor undoes nothing that was not done.
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    // A copy would restore the terminal a second time, and possibly while the original still needs
    // echo off.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    // The settings found at construction, put back unchanged by the destructor.
    termios saved_{};
    bool active_ = false;
};

}  // namespace

// Returns the reason for a refusal, worded to follow "not changed: " in the message of set, or
// nullopt when the name is acceptable, as "my-drive" is.
std::optional<std::string> bucketNameProblem(std::string_view name) {
    // Has to be the first check: it rules out the empty name, for which front() and back() below
    // would be undefined.
    if (name.size() < 3 || name.size() > 63) return "a bucket name has 3 to 63 characters";
    for (char c : name) {
        // Explicit ASCII ranges keep the result independent of the locale; the bytes of a
        // non-ASCII UTF-8 letter fall outside them.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return "a bucket name has only lowercase letters, digits, hyphens and dots";
    }
    auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alphanumeric(name.front()) || !alphanumeric(name.back()))
        return "a bucket name begins and ends with a letter or a digit";
    if (name.find("..") != std::string_view::npos) return "a bucket name has no two dots in a row";
    if (isDottedNumbers(name)) return "a bucket name is not an IP address";
    return std::nullopt;
}

// Lets libcurl take the URL apart, then compares the result with the text as typed, because curl
// fills in or skips over parts that have to be written here. nullopt means the endpoint is
// acceptable.
std::optional<std::string> endpointProblem(std::string_view endpoint) {
    const std::string kExpected = "an endpoint is an absolute http:// or https:// URL with a host name, such as "
                                  "https://<account>.r2.cloudflarestorage.com";
    std::string text(endpoint);
    if (text.find_first_of(" \t\r\n") != std::string::npos) return kExpected;
    CURLU* url = curl_url();
    if (!url) return kExpected;
    std::optional<std::string> problem;
    // The flag lets curl parse schemes it has no support for, so the scheme is judged by the
    // comparison below and not by how curl was built.
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        problem = kExpected;
    } else {
        // They start as null because a failed curl_url_get leaves no string; curl_free does
        // nothing for null.
        char* scheme = nullptr;
        char* host = nullptr;
        char* user = nullptr;
        char* query = nullptr;
        (void)curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
        (void)curl_url_get(url, CURLUPART_HOST, &host, 0);
        // curl answers with an error code when a part is absent, so CURLUE_OK means that the URL
        // contains it.
        bool hasUser = curl_url_get(url, CURLUPART_USER, &user, 0) == CURLUE_OK;
        bool hasQuery = curl_url_get(url, CURLUPART_QUERY, &query, 0) == CURLUE_OK;
        const std::string lowerScheme = scheme ? text::toLowerAscii(scheme) : std::string();
        // curl accepts a URL without "scheme://" by guessing; only a written scheme counts.
        const bool writtenScheme = text::toLowerAscii(text).rfind(lowerScheme + "://", 0) == 0;
        // ... and a host written after it: curl reads "http:///bucket" as the host "bucket".
        const std::size_t hostStart = lowerScheme.size() + 3;
        const bool writtenHost = writtenScheme && hostStart < text.size() && text[hostStart] != '/';
        // Scheme and host are judged first, so the narrower messages about a user name or a query
        // appear only for an http or https URL with a host.
        if ((lowerScheme != "http" && lowerScheme != "https") || !writtenHost || !host || host[0] == '\0') {
            problem = kExpected;
        } else if (hasUser) {
            problem = "an endpoint holds no user name or password (the keys are set apart: accessKeyId and "
                      "secretAccessKey)";
        } else if (hasQuery) {
            problem = "an endpoint has no query (nothing after \"?\")";
        }
        // The strings from curl_url_get belong to the caller. No branch above returns early, so
        // each one is freed here exactly once.
        curl_free(scheme);
        curl_free(host);
        curl_free(user);
        curl_free(query);
    }
    curl_url_cleanup(url);
    return problem;
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Its order is the order of the help and of the field list in an error. It only
// describes the fields: a new one also needs a branch in set, and a line in show to be printed.
const std::vector<ConfigCommand::Field>& ConfigCommand::fields() {
    static const std::vector<Field> table = {
        {"accountId", "your Cloudflare account ID; it names the R2 endpoint https://<accountId>.r2.cloudflarestorage.com"},
        {"accessKeyId", "the access key ID of an R2 API token with read and write access to the bucket"},
        {"secretAccessKey", "that token's secret access key (read from standard input, kept in the keyring)"},
        {"bucketName", "the bucket shown as the drive: 3 to 63 lowercase letters, digits, hyphens and dots"},
        {"customEndpoint",
         "another S3-compatible service instead of R2, as an http(s) URL such as https://s3.example.com (empty: R2)"},
        {"encryptionEnabled", "true or false: seal every save with AES-256-GCM before it leaves this computer"},
        {"encryptionPassphrase",
         "the encryption passphrase, your recovery key (read from standard input, kept in the keyring)"},
        {"mountPath", "the absolute folder where velmora mount puts the drive (default ~/Velmora)"},
        {"mountMethod", "fuse (the drive's own file system, the default) or gvfs (the desktop's WebDAV client)"},
        {"localPort", "the port of the WebDAV server on 127.0.0.1, from 1024 to 65535 (default 9876)"},
        {"cacheLimit", "the size of the file cache, such as 5GB or 500MiB (at least 100MB), or Automatic (10 % of "
                       "the disk, at most 10 GB)"},
        {"uploadSpeed", "unlimited, limited (to uploadRateLimit) or adaptive (uploads step back while files are read)"},
        {"uploadRateLimit", "bytes per second for uploadSpeed limited, such as 2MB or 500KiB"},
        {"driveIcon", "the icon of the volume and the desktop link: automatic, black or white"},
        {"homeLink", "true or false: with mountMethod gvfs, a ~/Velmora link to the mount"},
        {"errorReports", "true or false: write error and crash reports to ~/.local/state/Velmora/reports (never sent)"},
        {"logLevel", "how much the log says: error, warning, info or debug"},
        {"keepDeletedDays", "days deleted files and replaced versions are kept in the bucket's Recently Deleted "
                            "(0 to 3650, default 30; 0: nothing is kept)"},
        {"userEmail", "the Velmora account's e-mail address (set by signing in)"},
        {"userId", "the Velmora account's user ID (set by signing in)"},
    };
    return table;
}

// Derived once from fields(), so the names in the "unknown field" message cannot drift from the
// help.
const std::vector<std::string>& ConfigCommand::fieldNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const auto& field : fields()) list.push_back(field.name);
        return list;
    }();
    return names;
}

// Returns 0 for an incomplete configuration as well; the last line, "configured", tells whether it
// is complete.
int ConfigCommand::show(std::ostream& out) {
    VelmoraConfig config = VelmoraConfig::load(secrets_);
    // A cacheLimit of 0 is printed as Automatic, matching what set stores for that word. If the
    // secret store could not be read, the number of earlier passphrases is given as unknown, since
    // a count would look like a fact.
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
        << "mountMethod: " << config.mountMethod << "\n"
        << "localPort: " << config.localPort << "\n"
        << "cacheLimit: " << (config.cacheLimit ? std::to_string(config.cacheLimit) + " bytes" : "Automatic") << "\n"
        << "uploadSpeed: " << uploadSpeedName(config.uploadSpeed) << "\n"
        << "uploadRateLimit: " << config.uploadRateLimit << " bytes per second\n"
        << "driveIcon: " << config.driveIcon << "\n"
        << "homeLink: " << (config.homeLink ? "true" : "false") << "\n"
        << "errorReports: " << (config.errorReports ? "true" : "false") << "\n"
        << "logLevel: " << config.logLevel << "\n"
        << "keepDeletedDays: " << config.keepDeletedDays
        << (config.keepDeletedDays == 0 ? " (off: deletes and replaced files are not kept)" : " days") << "\n"
        << "userEmail: " << config.userEmail << "\n"
        << "userId: " << config.userId << "\n"
        << "configured: " << (config.isConfigured() ? "yes" : "no") << "\n";
    return 0;
}

// Changes one field. Every refusal returns before toSave.save, so a rejected value leaves the
// stored configuration as it was.
int ConfigCommand::set(const std::string& field, const std::optional<std::string>& value, std::istream& in,
                       bool interactive, std::ostream& out, std::ostream& err) {
    // Comes before the check for a missing value, because leaving the value out is the normal case
    // for a secret.
    if (isSecretField(field)) return setSecret(field, value, in, interactive, out, err);
    if (!value) {
        err << "velmora: config set " << field << " needs a value\n";
        return 2;
    }
    if (!text::isValidUtf8(*value)) {
        err << "velmora: the value is not UTF-8 text\n";
        return 2;
    }
    // The full configuration is loaded so that saving writes the other fields back with their
    // present values.
    VelmoraConfig config = VelmoraConfig::load(secrets_);
    // Returns the exit code, so a branch can report and leave in one statement: return
    // refuse(...).
    auto refuse = [&](const std::string& why) {
        err << "velmora: " << field << " not changed: " << why << "\n";
        return 2;
    };
    // The match is exact, including case: "fuse" is found, "Fuse" gives nullopt.
    auto oneOf = [&](std::initializer_list<const char*> choices) -> std::optional<std::string> {
        for (const char* choice : choices) {
            if (*value == choice) return std::string(choice);
        }
        return std::nullopt;
    };
    // Joins the choices for a message: {"fuse", "gvfs"} becomes "fuse, gvfs".
    auto choicesText = [](std::initializer_list<const char*> choices) {
        std::string text;
        for (const char* choice : choices) text += (text.empty() ? "" : ", ") + std::string(choice);
        return text;
    };
    if (std::string* text = textField(config, field)) {
        // Empty clears the field: no bucket chosen yet, or the default R2 endpoint.
        if (field == "bucketName" && !value->empty()) {
            if (auto problem = bucketNameProblem(*value)) return refuse(*problem);
        }
        if (field == "customEndpoint" && !value->empty()) {
            if (auto problem = endpointProblem(*value)) return refuse(*problem);
        }
        // A relative path would mean a different folder for each working directory. A quoted
        // "~/Velmora" is refused too, since the shell has not expanded it and it begins with "~".
        if (field == "mountPath" && !value->empty() && value->front() != '/') {
            return refuse("a mount path is an absolute folder, such as " +
                          (paths::homeDirectory() / "Velmora").string());
        }
        *text = *value;
    } else if (field == "encryptionEnabled" || field == "homeLink" || field == "errorReports") {
        auto enabled = parseSwitch(*value);
        if (!enabled) {
            err << "velmora: " << field << " is true or false\n";
            return 2;
        }
        // The enclosing condition admits three names, so whatever is neither of the first two is
        // errorReports.
        bool* target = field == "encryptionEnabled" ? &config.encryptionEnabled
                       : field == "homeLink"        ? &config.homeLink
                                                    : &config.errorReports;
        *target = *enabled;
    } else if (field == "localPort") {
        auto port = text::parseDecimal(*value);
        // Text that is no number, lies outside 1 to 65535 or carries a sign gets the general
        // message. A value such as 80 passes here, so that the next check can explain why low
        // ports are refused.
        if (!port || *port < 1 || *port > 65535 || value->front() == '+' || value->front() == '-') {
            err << "velmora: localPort is a number from 1024 to 65535\n";
            return 2;
        }
        if (*port < kLowestLocalPort) {
            return refuse("ports below 1024 are for system services and need root; choose one from 1024 to 65535");
        }
        // A mount path that was the default for the old port follows the new one.
        if (config.mountPath == config::defaultMountPath(config.localPort))
            config.mountPath = config::defaultMountPath(static_cast<std::uint16_t>(*port));
        // Assigned last: the comparison above needs the old port to recognise its default mount
        // path.
        config.localPort = static_cast<std::uint16_t>(*port);
    } else if (field == "cacheLimit") {
        // 0 is the stored form of Automatic, so a size of 0 means the same and is exempt from the
        // minimum below.
        auto limit = text::toLowerAscii(*value) == "automatic" ? std::optional<std::uint64_t>(0)
                                                               : text::parseByteSize(*value);
        if (!limit) {
            err << "velmora: cacheLimit is a size such as 5GB, 500MiB or 2000000000 (bytes), or Automatic\n";
            return 2;
        }
        if (*limit != 0 && *limit < kSmallestCacheLimit) {
            return refuse("the cache needs at least 100MB (a smaller one would drop files while they are used); "
                          "give a size such as 5GB, or Automatic");
        }
        config.cacheLimit = *limit;
    } else if (field == "uploadSpeed") {
        auto speed = oneOf({"unlimited", "limited", "adaptive"});
        if (!speed) return refuse("uploadSpeed is " + choicesText({"unlimited", "limited", "adaptive"}));
        // oneOf has already limited the text to three choices, so the last case can only be
        // "unlimited".
        config.uploadSpeed = *speed == "limited"    ? config::UploadSpeed::kLimited
                             : *speed == "adaptive" ? config::UploadSpeed::kAdaptive
                                                    : config::UploadSpeed::kUnlimited;
    } else if (field == "uploadRateLimit") {
        // Unlike cacheLimit, 0 has no special meaning here and is refused.
        auto rate = text::parseByteSize(*value);
        if (!rate || *rate == 0) return refuse("uploadRateLimit is a size per second such as 2MB or 500KiB");
        config.uploadRateLimit = *rate;
    } else if (field == "driveIcon") {
        auto icon = oneOf({"automatic", "black", "white"});
        if (!icon) return refuse("driveIcon is " + choicesText({"automatic", "black", "white"}));
        config.driveIcon = *icon;
    } else if (field == "mountMethod") {
        auto method = oneOf({"fuse", "gvfs"});
        if (!method) return refuse("mountMethod is " + choicesText({"fuse", "gvfs"}));
        config.mountMethod = *method;
    } else if (field == "keepDeletedDays") {
        auto days = text::parseDecimal(*value);
        // 0 is a valid choice that turns keeping off. The sign check also refuses forms that are
        // in range as numbers, such as "+30" or "-0".
        if (!days || *days < 0 || *days > config::kMaxKeepDeletedDays || value->front() == '+' || value->front() == '-')
            return refuse("keepDeletedDays is a number of days from 0 (keep nothing) to " +
                          std::to_string(config::kMaxKeepDeletedDays));
        config.keepDeletedDays = static_cast<int>(*days);
    } else if (field == "logLevel") {
        auto level = oneOf({"error", "warning", "info", "debug"});
        if (!level) return refuse("logLevel is " + choicesText({"error", "warning", "info", "debug"}));
        config.logLevel = *level;
    } else {
        err << "velmora: unknown field \"" << field << "\"; fields are";
        for (const auto& name : fieldNames()) err << " " << name;
        err << "\n";
        return 2;
    }
    // Save the plain fields only: empty secrets leave the stored ones untouched.
    VelmoraConfig toSave = config;
    toSave.secretAccessKey.clear();
    toSave.encryptionPassphrase.clear();
    toSave.save(secrets_);
    // Whether the save worked is judged by loading the configuration again and comparing it with
    // the intended one.
    VelmoraConfig reloaded = VelmoraConfig::load(secrets_);
    // The secrets were not part of this save, so they are made equal on both sides and cannot
    // cause a difference in the comparison.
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
    // Command-line arguments can show up in the process list and in the shell's history, so a
    // secret given there is refused, not stored.
    if (value) {
        err << "velmora: " << field
            << " is a secret and is read from standard input, not from the command line "
               "(for example: velmora config set "
            << field << " < file)\n";
        return 2;
    }
    std::string secret;
    {
        // The block limits how long echo is off: it is back on before any later message or return.
        // The optional makes it possible to create the guard only for a terminal.
        std::optional<EchoOff> echoOff;
        if (interactive) {
            // The prompt goes to the error stream, which leaves standard output to the result, and
            // it is flushed so that it appears before the read waits.
            err << field << ": " << std::flush;
            echoOff.emplace();
        }
        // Reads the first line only, without its newline. Empty input leaves an empty string,
        // which removes secretAccessKey but is refused for the passphrase.
        std::getline(in, secret);
        // With echo off the user's Enter did not move the cursor to a new line, so this does.
        if (interactive) err << "\n";
    }
    // A file with Windows line ends gives "abc\r" for the line "abc"; the carriage return is not
    // part of the secret.
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    if (!text::isValidUtf8(secret)) {
        err << "velmora: the secret is not UTF-8 text\n";
        return 2;
    }
    // The passphrase must not simply be overwritten, since files sealed with the present one still
    // need it.
    if (field == config::kEncryptionPassphraseItem) return replacePassphrase(secret, out, err);
    bool stored = secret.empty() ? secrets_.remove(field) : secrets_.save(field, secret);
    if (!stored) {
        err << "velmora: the secret store did not accept " << field
            << " (is a Secret Service such as GNOME Keyring running and unlocked?)";
        // The hint about the environment variable helps only someone who wanted to store a key,
        // not someone removing it.
        if (field == config::kSecretAccessKeyItem && !secret.empty())
            err << "; without one, give the key for each run in VELMORA_SECRET_ACCESS_KEY";
        err << "\n";
        return 1;
    }
    out << field << (secret.empty() ? " removed\n" : " saved\n");
    return 0;
}

// Makes next the current passphrase and keeps the one it replaces. All refusals come first, then
// the change is made in memory, and only then are the two items written to the secret store.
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
    // Without a readable store the number of earlier passphrases is not known, and the number of
    // the next item is derived from it.
    if (config.secretsUnavailable) {
        err << "velmora: the secret store could not be read, so the passphrase was not changed: unlock the keyring "
               "(is a Secret Service such as GNOME Keyring running?) and try again\n";
        return 1;
    }
    // Taken before config.replacePassphrase, which may add to the list; the comparison with this
    // count later shows whether it did.
    const std::size_t keptBefore = config.previousEncryptionPassphrases.size();
    if (!config.replacePassphrase(next)) {
        err << "velmora: " << config::kMaximumPreviousPassphrases
            << " earlier passphrases are already kept, so no new one can be set\n";
        return 1;
    }
    // The replaced passphrase is stored among the earlier ones before the new one takes its place,
    // so a failure between the two loses nothing.
    if (config.previousEncryptionPassphrases.size() > keptBefore) {
        // Items are numbered from 1: with two kept before, the newly replaced passphrase is stored
        // under the prefix followed by 3. It is the last in the list, hence back().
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
    // The addition appears only if the list grew, that is, if there was an earlier passphrase to
    // file away.
    if (config.previousEncryptionPassphrases.size() > keptBefore) out << "; the earlier one is kept to open older files";
    out << "\n";
    return 0;
}

}  // namespace velmora::app
