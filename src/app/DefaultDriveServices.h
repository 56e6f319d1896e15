#pragma once

#include "app/DriveServices.h"

namespace velmora::app {

// The drive's services in this build: provisioning through the account service, and a WebDAV
// server that answers OPTIONS (every other method "501 Not Implemented") while the bucket
// handlers are not wired in. Its connection test always reports failure, so a full start stops
// at "Connection failed" with an explanation rather than pretending to reach a bucket.
//
// Threads: stateless; the blocking calls may run on any thread at once.
class DefaultDriveServices final : public DriveServices {
public:
    [[nodiscard]] Result<ConnectionTestResult> testConnection(const config::VelmoraConfig& config) override;
    [[nodiscard]] Result<config::ProvisionedBucket> provisionUserBucket(const std::string& email,
                                                                        const std::string& displayName) override;
    std::shared_ptr<cache::DiskCache> createDiskCache() override;
    [[nodiscard]] Result<std::unique_ptr<RunningBridge>> startServer(
        const config::VelmoraConfig& config, std::shared_ptr<cache::DiskCache> diskCache) override;
};

}  // namespace velmora::app
