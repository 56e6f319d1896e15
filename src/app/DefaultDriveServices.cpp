#include "app/DefaultDriveServices.h"

#include "BuildSettings.h"
#include "core/util/Paths.h"
#include "core/vfs/WebDAVDispatcher.h"
#include "core/vfs/WebDAVServer.h"

namespace velmora::app {
namespace {

class ServerOnlyBridge final : public RunningBridge {
public:
    explicit ServerOnlyBridge(std::unique_ptr<vfs::WebDAVServer> server) : server_(std::move(server)) {}
    ~ServerOnlyBridge() override { server_->stop(); }

    void stop() override { server_->stop(); }
    std::uint16_t port() const override { return server_->boundPort(); }
    PendingUploads pendingUploads() const override { return {}; }
    [[nodiscard]] Status updateConfiguration(const config::VelmoraConfig&) override { return Status::success(); }

private:
    std::unique_ptr<vfs::WebDAVServer> server_;
};

}  // namespace

Result<ConnectionTestResult> DefaultDriveServices::testConnection(const config::VelmoraConfig&) {
    return ConnectionTestResult{false, "This build of Velmora cannot reach the bucket yet (no bucket client)."};
}

Result<config::ProvisionedBucket> DefaultDriveServices::provisionUserBucket(const std::string& email,
                                                                            const std::string& displayName) {
    return config::VelmoraConfig::provisionUserBucket(email, displayName);
}

std::shared_ptr<cache::DiskCache> DefaultDriveServices::createDiskCache() {
    return nullptr;
}

Result<std::unique_ptr<RunningBridge>> DefaultDriveServices::startServer(const config::VelmoraConfig& config,
                                                                         std::shared_ptr<cache::DiskCache>) {
    vfs::WebDAVServer::Options options;
    options.hostAliases = {build::kHostAlias};
    options.spoolDirectory = paths::stateDirectory() / "spool";
    paths::ensurePrivateDirectory(options.spoolDirectory);
    auto server =
        std::make_unique<vfs::WebDAVServer>(config.localPort, std::make_shared<vfs::WebDAVDispatcher>(), options);
    if (Status started = server->start(); !started.ok()) return started.error();
    return std::unique_ptr<RunningBridge>(std::make_unique<ServerOnlyBridge>(std::move(server)));
}

}  // namespace velmora::app
