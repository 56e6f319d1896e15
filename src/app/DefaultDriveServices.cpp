#include "app/DefaultDriveServices.h"

#include "core/bridge/DriveBridge.h"
#include "core/cache/DiskCache.h"
#include "core/config/BuildConfiguration.h"
#include "core/net/CurlHttpTransport.h"
#include "core/r2/R2Client.h"
#include "core/util/Paths.h"

namespace velmora::app {
namespace {

// In-flight uploads get this long to finish when the drive stops; the rest stay journaled.
constexpr std::chrono::milliseconds kUploadGrace{1500};

r2::R2ClientSettings bucketSettings(const config::VelmoraConfig& config) {
    r2::R2ClientSettings settings;
    settings.endpointUrl = config.s3EndpointURL();
    settings.accessKeyId = config.accessKeyId;
    settings.secretAccessKey = config.secretAccessKey;
    settings.bucketName = config.bucketName;
    settings.encryptionEnabled = config.encryptionEnabled;
    settings.encryptionPassphrase = config.encryptionPassphrase;
    return settings;
}

class BridgeHandle final : public RunningBridge {
public:
    explicit BridgeHandle(std::unique_ptr<bridge::DriveBridge> bridge) : bridge_(std::move(bridge)) {}
    ~BridgeHandle() override { stop(); }

    void stop() override { bridge_->stop(kUploadGrace); }
    std::uint16_t port() const override { return bridge_->port(); }
    PendingUploads pendingUploads() const override { return {bridge_->pendingUploads(), bridge_->pendingBytes()}; }
    [[nodiscard]] Status updateConfiguration(const config::VelmoraConfig& config) override {
        bridge_->updateBucket(bucketSettings(config));
        return Status::success();
    }

private:
    std::unique_ptr<bridge::DriveBridge> bridge_;
};

}  // namespace

DefaultDriveServices::DefaultDriveServices() : DefaultDriveServices(Settings{}) {}

DefaultDriveServices::DefaultDriveServices(Settings settings)
    : settings_(settings), transport_(std::make_shared<net::CurlHttpTransport>()) {}

Result<ConnectionTestResult> DefaultDriveServices::testConnection(const config::VelmoraConfig& config) {
    r2::R2Client client(bucketSettings(config), transport_);
    auto tested = client.testConnection();
    if (!tested.ok()) return tested.error();
    return ConnectionTestResult{tested->success, tested->message};
}

Result<config::ProvisionedBucket> DefaultDriveServices::provisionUserBucket(const std::string& email,
                                                                            const std::string& displayName) {
    return config::VelmoraConfig::provisionUserBucket(email, displayName);
}

std::shared_ptr<cache::DiskCache> DefaultDriveServices::createDiskCache() {
    return std::make_shared<cache::DiskCache>();
}

Result<std::unique_ptr<RunningBridge>> DefaultDriveServices::startServer(const config::VelmoraConfig& config,
                                                                         std::shared_ptr<cache::DiskCache> diskCache) {
    if (!diskCache) diskCache = createDiskCache();
    bridge::DriveBridgeSettings settings;
    settings.bucket = bucketSettings(config);
    settings.port = config.localPort;
    settings.hostAliases = {config::hostAlias()};
    settings.allowOtherUsers = settings_.allowOtherUsers;
    settings.spoolDirectory = paths::stateDirectory() / "spool";
    settings.journalDirectory = paths::stateDirectory() / "uploads";
    auto bridge = std::make_unique<bridge::DriveBridge>(settings, std::move(diskCache), transport_);
    if (Status started = bridge->start(); !started.ok()) return started.error();
    return std::unique_ptr<RunningBridge>(std::make_unique<BridgeHandle>(std::move(bridge)));
}

}  // namespace velmora::app
