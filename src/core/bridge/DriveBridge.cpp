#include "core/bridge/DriveBridge.h"

#include "core/util/Paths.h"
#include "core/util/Text.h"
#include "core/vfs/WebDAVDispatcher.h"
#include "core/vfs/WebDAVHandlers.h"

namespace velmora::bridge {

std::string DriveBridge::bucketIdentity(const r2::R2ClientSettings& bucket) {
    std::string endpoint = text::toLowerAscii(bucket.endpointUrl.value_or(""));
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return endpoint + " " + bucket.bucketName;
}

DriveBridge::DriveBridge(DriveBridgeSettings settings, std::shared_ptr<cache::FileCache> files,
                         std::shared_ptr<net::HttpTransport> transport)
    : settings_(std::move(settings)), identity_(bucketIdentity(settings_.bucket)), transport_(std::move(transport)) {
    client_ = std::make_shared<r2::R2ClientSlot>(std::make_shared<r2::R2Client>(settings_.bucket, transport_));
    drive::DriveState::Options options = settings_.drive;
    options.queue.identity = identity_;
    options.queue.identityName = settings_.bucket.bucketName;
    state_ = std::make_shared<drive::DriveState>(client_, std::move(files), settings_.journalDirectory, options);
    auto handlers = std::make_shared<vfs::WebDAVHandlers>(state_);
    vfs::WebDAVServer::Options serverOptions;
    serverOptions.hostAliases = settings_.hostAliases;
    serverOptions.allowOtherUsers = settings_.allowOtherUsers;
    serverOptions.spoolDirectory = settings_.spoolDirectory;
    server_ = std::make_unique<vfs::WebDAVServer>(settings_.port, std::make_shared<vfs::WebDAVDispatcher>(handlers),
                                                  serverOptions);
}

DriveBridge::~DriveBridge() { stop(std::chrono::milliseconds(0)); }

Status DriveBridge::start() {
    paths::ensurePrivateDirectory(settings_.spoolDirectory);
    state_->start();
    return server_->start();
}

void DriveBridge::stop(std::chrono::milliseconds grace) {
    server_->stop();
    state_->stop(grace);
}

Status DriveBridge::updateBucket(const r2::R2ClientSettings& bucket) {
    if (bucketIdentity(bucket) != identity_) return Error{"VelmoraBridge", 1, "another bucket needs a drive of its own"};
    settings_.bucket = bucket;
    client_->set(std::make_shared<r2::R2Client>(bucket, transport_));
    return {};
}

std::uint16_t DriveBridge::port() const { return server_->boundPort() ? server_->boundPort() : server_->port(); }
bool DriveBridge::isRunning() const { return server_->isRunning(); }

std::size_t DriveBridge::pendingUploads() const { return state_->uploads()->pending().size(); }

std::uint64_t DriveBridge::pendingBytes() const {
    std::uint64_t total = 0;
    for (const auto& pending : state_->uploads()->pending()) total += pending.size;
    return total;
}

}  // namespace velmora::bridge
