#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/config/SecretStore.h"
#include "core/net/SimpleHttpClient.h"

namespace velmora::config {

// Domain of the account service's errors (codes kInvalidFunctionUrl..kInvalidResponse).
inline constexpr const char* kAccountErrorDomain = "Velmora";
// Domain of JSON reader and writer errors (code = the JSON library's error id).
inline constexpr const char* kJsonErrorDomain = "JSON";

enum AccountErrorCode : long {
    kInvalidFunctionUrl = 1,  // "Invalid InsForge function URL"
    kProvisioningFailed = 2,  // "Failed to provision bucket: " + body, or "HTTP Error"
    kInvalidResponse = 3,     // "Invalid response from InsForge"
};

inline constexpr std::uint16_t kDefaultLocalPort = 9876;
inline constexpr int kDefaultKeepDeletedDays = 30;
inline constexpr int kMaxKeepDeletedDays = 3650;

// How fast saves go up: "unlimited", "limited" (at uploadRateLimit) or "adaptive" (backing off
// while files are being opened). Reads are never slowed down.
enum class UploadSpeed { kUnlimited, kLimited, kAdaptive };
inline constexpr std::uint64_t kDefaultUploadRateLimit = 1'000'000;  // bytes per second

// The bucket the account service set up for a user.
struct ProvisionedBucket {
    std::string bucketName;
    std::string userId;
};

// The application's configuration record: a plain value, copied by every holder. Ordinary fields
// live in config.json (configURL()), the two secrets in the secret store only (items
// kSecretAccessKeyItem and kEncryptionPassphraseItem).
//
// load() and save() touch the file and the store without a lock of their own; callers must not
// overlap two saves. provisionUserBucket() holds no state and may run on any thread.
struct VelmoraConfig {
    std::string userEmail;
    std::string userId;
    std::string accountId;
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string bucketName;
    std::string customEndpoint;
    bool encryptionEnabled = false;
    std::string encryptionPassphrase;  // the current key's: seals every new save
    // Passphrases this one replaced, oldest first: what they sealed still opens with them. Kept in
    // the secret store only, each as its own item (kPreviousPassphraseItemPrefix + 1, 2, ...).
    std::vector<std::string> previousEncryptionPassphrases;
    std::string mountPath;  // the platform's default mount path for the default port
    // "mountMethod" (Linux): "fuse", the drive's own file system at the mount path, or "gvfs", the
    // desktop's WebDAV client.
    std::string mountMethod = "fuse";
    std::uint16_t localPort = kDefaultLocalPort;
    // Bytes the local file cache may take; 0 is automatic (10 % of its disk, at most 10 GB).
    std::uint64_t cacheLimit = 0;
    UploadSpeed uploadSpeed = UploadSpeed::kUnlimited;         // "uploadSpeed"
    std::uint64_t uploadRateLimit = kDefaultUploadRateLimit;  // "uploadRateLimit", bytes per second
    std::string driveIcon = "automatic";                       // "driveIcon": automatic, black or white
    bool homeLink = true;       // "homeLink": keep ~/Velmora pointing at the mounted drive
    bool errorReports = false;  // "errorReports": write crash and error reports to the log folder
    std::string logLevel = "info";  // "logLevel": error, warning, info or debug
    // "keepDeletedDays": how long Recently Deleted and earlier versions are kept in the bucket
    // (0 to kMaxKeepDeletedDays); 0 keeps nothing.
    int keepDeletedDays = kDefaultKeepDeletedDays;
    // Set by load() when the secret store could not be read (locked, not running, not answering):
    // the secrets above may then be missing although they are stored. Such a configuration may be
    // shown, but no change of keys or credentials may be made from it. Neither saved nor compared.
    bool secretsUnavailable = false;

    // Every field at its default.
    VelmoraConfig();
    // All eleven fields; note that the passphrase comes last, after the port.
    VelmoraConfig(std::string userEmail, std::string userId, std::string accountId, std::string accessKeyId,
                  std::string secretAccessKey, std::string bucketName, std::string customEndpoint,
                  bool encryptionEnabled, std::string mountPath, std::uint16_t localPort,
                  std::string encryptionPassphrase);

    // The stored configuration; never fails. A missing or damaged file gives the defaults, a
    // damaged member that field's default; a non-empty stored secret replaces the file's.
    static VelmoraConfig load(SecretStore& secrets = defaultSecretStore());
    // Stores the non-empty secrets (an empty one leaves the stored secret in place), then writes the
    // other fields to config.json atomically with mode 600. False when the store kept one of the
    // secrets not (no usable secret store): the caller must not say it is stored. A failure to
    // write the file is swallowed.
    bool save(SecretStore& secrets = defaultSecretStore()) const;

    // Makes `next` the current passphrase and keeps the one it replaces among the earlier ones, so
    // that what it sealed stays readable. False, changing nothing, when the secrets could not be
    // read (the stored ring is not known) or `next` is empty.
    [[nodiscard]] bool replacePassphrase(std::string next);

    // accountId, accessKeyId, secretAccessKey and bucketName all non-empty (untrimmed).
    bool isConfigured() const;
    // Base URL of the S3 API: the trimmed customEndpoint (with "https://" put in front unless it
    // begins with "http") when not blank, else "https://<accountId>.<storage domain>"; nothing when
    // the custom endpoint does not parse as a URL or both are empty.
    std::optional<std::string> s3EndpointURL() const;

    // ".../Velmora/config.json" in the per-user configuration folder, which is created (mode 700)
    // on every call; a failure to create it is ignored.
    static std::filesystem::path configURL();

    // Asks the account service (accountFunctionsUrl() + "/provision-user-bucket") to set up the
    // user's bucket. Blocks for up to 60 seconds. Errors: the kAccountErrorDomain codes above;
    // transport errors (domain "curl") and JSON errors (kJsonErrorDomain) pass through unchanged.
    [[nodiscard]] static Result<ProvisionedBucket> provisionUserBucket(const std::string& email,
                                                                       const std::string& displayName);
    // The same against a given transport and functions base URL.
    [[nodiscard]] static Result<ProvisionedBucket> provisionUserBucket(const std::string& email,
                                                                       const std::string& displayName,
                                                                       net::SimpleHttpTransport& http,
                                                                       const std::string& functionsBaseUrl);

    // Every field; texts compare as canonically equivalent Unicode.
    friend bool operator==(const VelmoraConfig& a, const VelmoraConfig& b);
};

}  // namespace velmora::config
