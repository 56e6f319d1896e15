#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/DriveServices.h"
#include "core/net/HttpTransport.h"
#include "core/net/RateLimiter.h"
#include "core/r2/R2Client.h"
#include "core/upload/UploadQueue.h"

namespace velmora::app {

// The bucket client's settings for a configuration: endpoint, credentials, bucket and keys.
r2::R2ClientSettings bucketSettings(const config::VelmoraConfig& config);
// The drive's write-back journal in the user's state folder.
std::filesystem::path driveJournalDirectory();
// The journal's pending saves as counted for people: the uploads in flight oldest first.
PendingUploads summarizePending(upload::UploadQueue::Totals totals);
// Sets `limiter` to the configuration's upload speed.
void applyUploadSpeed(net::RateLimiter& limiter, const config::VelmoraConfig& config);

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
    // In-flight uploads get this long to finish when the drive stops; the rest stay journaled. With
    // the cancel that follows (a tenth of a second) and an abandoned multipart upload's abort
    // (half a second at most), a stop ends within two seconds.
    static constexpr std::chrono::milliseconds kUploadGrace{1000};
    // While offline, the drive asks the bucket this often whether it is back.
    static constexpr std::chrono::milliseconds kReachProbe{5000};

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
