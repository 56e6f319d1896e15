/*
 * Reads and writes the drive's settings, split between a JSON file and the secret store, and
 * derives from them the storage endpoint and the request that provisions a bucket. Loading starts
 * from defaults, lays the file over them and then the store's secrets over that; saving goes the
 * other way, secrets first and then the file without them. A store that does not answer sets
 * secretsUnavailable, which in turn blocks a change of passphrase, so earlier passphrases that
 * could not be read are not lost sight of. Members that are missing or of the wrong type fall back
 * to a default instead of failing the load.
 */
#include "core/config/VelmoraConfig.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/config/BuildConfiguration.h"
#include "core/config/ConfigPlatform.h"
#include "core/net/CurlError.h"
#include "core/util/FileIO.h"
#include "core/util/Paths.h"
#include "core/util/Text.h"

namespace velmora::config {
namespace {

using json = nlohmann::json;

// A missing member, a null and a value of another type all read as empty text, so the caller
// cannot tell them apart.
std::string textMember(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolMember(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : false;
}

// A JSON number that is a whole value from 0 to 65535 (9876.0 counts; 70000, -1 and "9876" do not).
std::optional<std::uint16_t> portMember(const json& object, const char* name) {
    // The parser keeps non-negative whole numbers as unsigned and negative ones as signed, so from
    // a file the signed branch sees values such as -1 and rejects them. 70000 fails the unsigned
    // range test, and text matches no branch.
    auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        if (value <= 65535) return static_cast<std::uint16_t>(value);
    } else if (it->is_number_integer()) {
        auto value = it->get<std::int64_t>();
        if (value >= 0 && value <= 65535) return static_cast<std::uint16_t>(value);
    } else if (it->is_number_float()) {
        // The range is tested before the cast, because converting an out-of-range double to an
        // integer is undefined. 9876.0 equals its floor and gives 9876; 80.5 has the floor 80 and
        // is refused.
        double value = it->get<double>();
        if (value >= 0 && value <= 65535 && std::floor(value) == value) return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

// Starts from a default-constructed config. Fields read with textMember() or boolMember() are
// overwritten even when the member is missing; the guarded ones keep their default unless the file
// holds an acceptable value.
VelmoraConfig fromJson(const json& object) {
    VelmoraConfig config;
    config.userEmail = textMember(object, "userEmail");
    config.userId = textMember(object, "userId");
    config.accountId = textMember(object, "accountId");
    config.accessKeyId = textMember(object, "accessKeyId");
    // Both secrets are accepted from the file although save() does not write them there; load()
    // replaces them when the store holds a non-empty value.
    config.secretAccessKey = textMember(object, "secretAccessKey");
    config.bucketName = textMember(object, "bucketName");
    config.customEndpoint = textMember(object, "customEndpoint");
    config.encryptionEnabled = boolMember(object, "encryptionEnabled");
    config.encryptionPassphrase = textMember(object, "encryptionPassphrase");
    config.localPort = portMember(object, "localPort").value_or(kDefaultLocalPort);
    // Only a non-negative whole number counts: -1, 1.5 or "100" leave the default in place.
    if (auto limit = object.find("cacheLimit"); limit != object.end() && limit->is_number_unsigned())
        config.cacheLimit = limit->get<std::uint64_t>();
    // Any text other than the two known words, including none at all, means unlimited.
    const std::string speed = textMember(object, "uploadSpeed");
    config.uploadSpeed = speed == "limited"    ? UploadSpeed::kLimited
                         : speed == "adaptive" ? UploadSpeed::kAdaptive
                                               : UploadSpeed::kUnlimited;
    // A rate of 0 is ignored like a missing one, so the default rate stays.
    if (auto rate = object.find("uploadRateLimit");
        rate != object.end() && rate->is_number_unsigned() && rate->get<std::uint64_t>() > 0)
        config.uploadRateLimit = rate->get<std::uint64_t>();
    if (auto icon = textMember(object, "driveIcon"); icon == "black" || icon == "white") config.driveIcon = icon;
    if (auto link = object.find("homeLink"); link != object.end() && link->is_boolean())
        config.homeLink = link->get<bool>();
    config.errorReports = boolMember(object, "errorReports");
    if (auto days = object.find("keepDeletedDays"); days != object.end() && days->is_number_integer()) {
        // is_number_integer() is also true for unsigned values, and one too large for long long
        // turns negative here and is refused. The range test precedes the cast, so nothing is cut
        // off in the narrowing to int.
        const auto value = days->get<long long>();
        if (value >= 0 && value <= kMaxKeepDeletedDays) config.keepDeletedDays = static_cast<int>(value);
    }
    if (auto method = textMember(object, "mountMethod"); method == "fuse" || method == "gvfs") config.mountMethod = method;
    if (auto level = textMember(object, "logLevel"); level == "error" || level == "warning" || level == "debug")
        config.logLevel = level;
    // localPort has to be set by now. On Linux a file with port 8080 and no mountPath gets a path
    // containing "port=8080". A mountPath that is present as text is kept unchanged, even when
    // empty.
    auto mount = object.find("mountPath");
    // The default mount path follows the port the file names.
    config.mountPath =
        mount != object.end() && mount->is_string() ? mount->get<std::string>() : defaultMountPath(config.localPort);
    return config;
}

// Whether `text` parses as an absolute URL with a host.
bool isValidUrl(const std::string& text) {
    CURLU* url = curl_url();
    if (!url) return false;
    // The flag lets through schemes that libcurl itself cannot transfer. Text without a scheme is
    // refused, since no flag asks for one to be assumed.
    bool valid = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    curl_url_cleanup(url);
    return valid;
}

bool isHttpUrl(const std::string& text) {
    CURLU* url = curl_url();
    if (!url) return false;
    bool valid = false;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
            std::string lower = text::toLowerAscii(scheme);
            valid = lower == "http" || lower == "https";
        }
        // The scheme text is allocated by libcurl and must be released with curl_free(), which
        // accepts the null left by a failed get.
        curl_free(scheme);
    }
    curl_url_cleanup(url);
    return valid;
}

// The result is a view into the caller's text and must not outlive it; text of blanks alone gives
// an empty view.
std::string_view trimWhiteSpaceAndNewlines(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

Error accountError(AccountErrorCode code, std::string description) {
    return Error{kAccountErrorDomain, code, std::move(description)};
}

}  // namespace

// The path is worked out once, for the default port. Assigning localPort afterwards does not move
// mountPath.
VelmoraConfig::VelmoraConfig() : mountPath(defaultMountPath(kDefaultLocalPort)) {}

VelmoraConfig::VelmoraConfig(std::string email, std::string user, std::string account, std::string keyId,
                             std::string secretKey, std::string bucket, std::string endpoint, bool encrypted,
                             std::string mount, std::uint16_t port, std::string passphrase)
    : userEmail(std::move(email)),
      userId(std::move(user)),
      accountId(std::move(account)),
      accessKeyId(std::move(keyId)),
      secretAccessKey(std::move(secretKey)),
      bucketName(std::move(bucket)),
      customEndpoint(std::move(endpoint)),
      encryptionEnabled(encrypted),
      encryptionPassphrase(std::move(passphrase)),
      mountPath(std::move(mount)),
      localPort(port) {}

// Each call also asks for the private directory and ignores the outcome: if it cannot be had, the
// read or write that follows fails by itself.
std::filesystem::path VelmoraConfig::configURL() {
    auto directory = paths::configDirectory();
    (void)paths::ensurePrivateDirectory(directory);
    return directory / "config.json";
}

VelmoraConfig VelmoraConfig::load(SecretStore& secrets) {
    VelmoraConfig config;
    if (auto bytes = fileio::readFile(configURL()); bytes.ok()) {
        // With exceptions off, malformed text gives a discarded value, which is not an object, so
        // the defaults stay just as when the file cannot be read.
        json object = json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
        if (object.is_object()) config = fromJson(object);
    }
    // A non-empty stored secret wins over the file's. An absent or empty one leaves the field
    // alone, and an unavailable store also raises the flag, so that an empty field is not mistaken
    // for a secret that was never set.
    auto take = [&](const std::string& item, std::string& field) {
        auto stored = secrets.lookup(item);
        if (stored.state == SecretLookup::State::unavailable) config.secretsUnavailable = true;
        if (stored.state == SecretLookup::State::found && !stored.value.empty()) field = std::move(stored.value);
    };
    take(kSecretAccessKeyItem, config.secretAccessKey);
    take(kEncryptionPassphraseItem, config.encryptionPassphrase);
    config.previousEncryptionPassphrases.clear();
    // Skipped once the store has failed to answer, as another lookup could cost a full time-out
    // again. Numbering starts at 1 and the first absent item ends the list: with ".1" and ".2"
    // stored, index 3 stops the loop and two passphrases are kept, oldest first.
    if (!config.secretsUnavailable) {
        for (std::size_t index = 1; index <= kMaximumPreviousPassphrases; ++index) {
            auto stored = secrets.lookup(kPreviousPassphraseItemPrefix + std::to_string(index));
            if (stored.state == SecretLookup::State::unavailable) {
                // The list may now hold only the first few passphrases; the flag is what tells the
                // caller it is incomplete.
                config.secretsUnavailable = true;
                break;
            }
            if (stored.state == SecretLookup::State::absent) break;
            config.previousEncryptionPassphrases.push_back(std::move(stored.value));
        }
    }
    return config;
}

// The result speaks for the secrets alone: a failed write of the settings file does not change it.
bool VelmoraConfig::save(SecretStore& secrets) const {
    bool secretsStored = true;
    // One failure is remembered but does not stop the remaining secrets from being tried.
    auto store = [&](const std::string& item, const std::string& value) {
        if (!secrets.save(item, value)) secretsStored = false;
    };
    // An empty secret is not written, so an item already in the store under that name stays.
    if (!secretAccessKey.empty()) store(kSecretAccessKeyItem, secretAccessKey);
    // Earlier keys first: should the store fail between the two, the replaced passphrase is kept
    // twice rather than not at all.
    for (std::size_t index = 0; index < previousEncryptionPassphrases.size(); ++index) {
        const std::string item = kPreviousPassphraseItemPrefix + std::to_string(index + 1);
        // Items that already match are left untouched. This matters because the Linux store saves
        // by deleting the old items before storing the new one, and a failure between the two
        // would lose a passphrase still in use.
        auto stored = secrets.lookup(item);
        if (stored.state == SecretLookup::State::found && stored.value == previousEncryptionPassphrases[index]) continue;
        store(item, previousEncryptionPassphrases[index]);
    }
    if (!encryptionPassphrase.empty()) store(kEncryptionPassphraseItem, encryptionPassphrase);

    std::string encoded;
    try {
        json object = {
            {"userEmail", userEmail},
            {"userId", userId},
            {"accountId", accountId},
            {"accessKeyId", accessKeyId},
            {"bucketName", bucketName},
            {"customEndpoint", customEndpoint},
            {"encryptionEnabled", encryptionEnabled},
            {"mountPath", mountPath},
            {"localPort", localPort},
        };
        // Zero is expressed by leaving the member out.
        if (cacheLimit != 0) object["cacheLimit"] = cacheLimit;
        // Settings at their default are left out, as older files have them.
        if (uploadSpeed != UploadSpeed::kUnlimited)
            object["uploadSpeed"] = uploadSpeed == UploadSpeed::kLimited ? "limited" : "adaptive";
        if (uploadRateLimit != kDefaultUploadRateLimit) object["uploadRateLimit"] = uploadRateLimit;
        if (driveIcon != "automatic") object["driveIcon"] = driveIcon;
        if (!homeLink) object["homeLink"] = false;
        if (errorReports) object["errorReports"] = true;
        if (keepDeletedDays != kDefaultKeepDeletedDays) object["keepDeletedDays"] = keepDeletedDays;
        if (logLevel != "info") object["logLevel"] = logLevel;
        if (mountMethod != "fuse") object["mountMethod"] = mountMethod;
        // dump() throws on text that is not UTF-8, and it runs before the file is opened, so the
        // old content survives.
        encoded = object.dump();
    } catch (const json::exception&) {
        return secretsStored;  // a text that is not UTF-8 cannot be encoded; the file stays as it was
    }
    (void)fileio::writeFileAtomically(configURL(), encoded.data(), encoded.size(), 0600);
    (void)::chmod(configURL().c_str(), 0600);
    return secretsStored;
}

// Changes this object only; save() makes it lasting. On false nothing has been altered.
bool VelmoraConfig::replacePassphrase(std::string next) {
    // With the store unavailable the current passphrase or the earlier ones may be unknown, and
    // saving a list built on that could overwrite items still needed.
    if (secretsUnavailable || next.empty()) return false;
    if (next == encryptionPassphrase) return true;
    // The outgoing passphrase is kept once. Going from "A" to "B" gives the list {A}; back to "A"
    // gives {A, B}; on to "C" adds nothing, as "A" is already there.
    if (!encryptionPassphrase.empty() &&
        std::find(previousEncryptionPassphrases.begin(), previousEncryptionPassphrases.end(), encryptionPassphrase) ==
            previousEncryptionPassphrases.end()) {
        // load() reads no further than this number of items, so one more would be stored but not
        // read back.
        if (previousEncryptionPassphrases.size() >= kMaximumPreviousPassphrases) return false;
        previousEncryptionPassphrases.push_back(encryptionPassphrase);
    }
    encryptionPassphrase = std::move(next);
    return true;
}

// An unavailable store can make this false although a key is saved there, because the field then
// stays empty.
bool VelmoraConfig::isConfigured() const {
    return !accountId.empty() && !accessKeyId.empty() && !secretAccessKey.empty() && !bucketName.empty();
}

std::optional<std::string> VelmoraConfig::s3EndpointURL() const {
    // Copied into a string of its own because a scheme may be put in front.
    std::string custom(trimWhiteSpaceAndNewlines(customEndpoint));
    if (!custom.empty()) {
        if (!custom.starts_with("http")) custom = "https://" + custom;
        // A custom endpoint that does not parse yields nothing; there is no fall back to the
        // account's default host.
        if (!isValidUrl(custom)) return std::nullopt;
        return custom;
    }
    if (accountId.empty()) return std::nullopt;
    std::string url = "https://" + accountId + "." + storageDomain();
    if (!isValidUrl(url)) return std::nullopt;
    return url;
}

Result<ProvisionedBucket> VelmoraConfig::provisionUserBucket(const std::string& email, const std::string& displayName) {
    return provisionUserBucket(email, displayName, net::SimpleHttpClient::shared(), accountFunctionsUrl());
}

// Blocks until the transport answers. Failures come back as values: the transport's own error, a
// JSON error, or an account error for a bad URL, status or answer.
Result<ProvisionedBucket> VelmoraConfig::provisionUserBucket(const std::string& email, const std::string& displayName,
                                                             net::SimpleHttpTransport& http,
                                                             const std::string& functionsBaseUrl) {
    net::SimpleHttpRequest request;
    request.method = "POST";
    // The base must come without a trailing "/", as accountFunctionsUrl() delivers it.
    request.url = functionsBaseUrl + "/provision-user-bucket";
    if (!isHttpUrl(request.url)) return accountError(kInvalidFunctionUrl, "Invalid InsForge function URL");
    request.headers = {{"Content-Type", "application/json"}};
    request.timeout = std::chrono::seconds(60);
    try {
        // Encoding throws when the email or name is not UTF-8; the request is then not sent.
        request.body = json{{"email", email}, {"displayName", displayName}}.dump();
    } catch (const json::exception& e) {
        return Error{kJsonErrorDomain, e.id, e.what()};
    }

    auto response = http.send(request);
    if (!response.ok()) return response.error();
    // Only 200 counts as success; a 201 or 204 is reported as a failure too.
    if (response->status != 200) {
        // The server's text goes into the message only if it is valid UTF-8, otherwise a fixed
        // text takes its place.
        const std::string& body = response->body;
        return accountError(kProvisioningFailed, "Failed to provision bucket: " +
                                                     (text::isValidUtf8(body) ? body : std::string("HTTP Error")));
    }

    json answer;
    try {
        answer = json::parse(response->body);
    } catch (const json::exception& e) {
        return Error{kJsonErrorDomain, e.id, e.what()};
    }
    // Every answer of the wrong shape gives this same error.
    // {"bucket":{"name":"b1"},"user":{"id":"u7"}} passes and yields b1 and u7; an id given as the
    // number 7 does not. Further members are ignored.
    const auto invalid = [] { return accountError(kInvalidResponse, "Invalid response from InsForge"); };
    if (!answer.is_object()) return invalid();
    auto bucket = answer.find("bucket");
    if (bucket == answer.end() || !bucket->is_object()) return invalid();
    auto name = bucket->find("name");
    if (name == bucket->end() || !name->is_string()) return invalid();
    auto user = answer.find("user");
    if (user == answer.end() || !user->is_object()) return invalid();
    auto id = user->find("id");
    if (id == user->end() || !id->is_string()) return invalid();
    return ProvisionedBucket{name->get<std::string>(), id->get<std::string>()};
}

// An "é" typed as one character equals one made of "e" and a combining accent in the fields
// compared canonically. The earlier passphrases, driveIcon, mountMethod and logLevel must match
// byte for byte, and the order of the list counts. secretsUnavailable is not compared, so equal
// configs may differ in whether the store answered. A new setting has to be added here to be
// noticed as a change.
bool operator==(const VelmoraConfig& a, const VelmoraConfig& b) {
    return canonicallyEqual(a.userEmail, b.userEmail) && canonicallyEqual(a.userId, b.userId) &&
           canonicallyEqual(a.accountId, b.accountId) && canonicallyEqual(a.accessKeyId, b.accessKeyId) &&
           canonicallyEqual(a.secretAccessKey, b.secretAccessKey) && canonicallyEqual(a.bucketName, b.bucketName) &&
           canonicallyEqual(a.customEndpoint, b.customEndpoint) && a.encryptionEnabled == b.encryptionEnabled &&
           canonicallyEqual(a.encryptionPassphrase, b.encryptionPassphrase) &&
           a.previousEncryptionPassphrases == b.previousEncryptionPassphrases &&
           canonicallyEqual(a.mountPath, b.mountPath) && a.localPort == b.localPort &&
           a.cacheLimit == b.cacheLimit && a.uploadSpeed == b.uploadSpeed &&
           a.uploadRateLimit == b.uploadRateLimit && a.driveIcon == b.driveIcon && a.homeLink == b.homeLink &&
           a.keepDeletedDays == b.keepDeletedDays &&
           a.mountMethod == b.mountMethod &&
           a.errorReports == b.errorReports && a.logLevel == b.logLevel;
}

}  // namespace velmora::config
