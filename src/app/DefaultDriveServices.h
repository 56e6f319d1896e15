#pragma once

#include <filesystem>
#include <memory>

#include "app/DriveServices.h"
#include "core/net/HttpTransport.h"
#include "core/r2/R2Client.h"

namespace velmora::app {

// The bucket client's settings for a configuration: endpoint, credentials, bucket and keys.
r2::R2ClientSettings bucketSettings(const config::VelmoraConfig& config);
// The drive's write-back journal in the user's state folder.
std::filesystem::path driveJournalDirectory();

// The drive's real services: the bucket client over libcurl (one connection cache for every client
// made here, so connections to the bucket are reused across drive starts), provisioning through
// the account service, the per-user disk cache, and the drive bridge (server, handlers and
// write-back queue) on the configured port.
//
// Threads: testConnection and provisionUserBucket may run on any thread at once; the rest is
// called from the main thread.
class DefaultDriveServices final : public DriveServices {
public:
    struct Settings {
        // The drive's server answers programs of every local user (off: only this user's).
        bool allowOtherUsers = false;
    };
    DefaultDriveServices();
    explicit DefaultDriveServices(Settings settings);

    [[nodiscard]] Result<ConnectionTestResult> testConnection(const config::VelmoraConfig& config) override;
    [[nodiscard]] Result<config::ProvisionedBucket> provisionUserBucket(const std::string& email,
                                                                        const std::string& displayName) override;
    std::shared_ptr<cache::FileCache> createFileCache() override;
    [[nodiscard]] Result<std::unique_ptr<RunningBridge>> startServer(
        const config::VelmoraConfig& config, std::shared_ptr<cache::FileCache> fileCache) override;

private:
    Settings settings_;
    std::shared_ptr<net::HttpTransport> transport_;
};

}  // namespace velmora::app
