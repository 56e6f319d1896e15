#include "core/bridge/DriveBridge.h"

#include "core/util/Paths.h"
#include "core/vfs/WebDAVDispatcher.h"
#include "core/vfs/WebDAVHandlers.h"

namespace velmora::bridge {
namespace {

// Uploads with whatever bucket client the drive uses at the time of the attempt. Once the bucket
// has the object, listings fetched before are stale: the save stops being merged into them.
class SlotUploader final : public upload::ObjectUploader {
public:
    SlotUploader(std::shared_ptr<r2::R2ClientSlot> slot, std::shared_ptr<cache::DiskCache> cache)
        : slot_(std::move(slot)), cache_(std::move(cache)) {}
    Status uploadFile(const std::string& key, const std::filesystem::path& file, const std::string& contentType,
                      const std::atomic<bool>&) override {
        auto uploaded = slot_->get()->putObjectFromFile(key, file, contentType);
        if (!uploaded.ok()) return uploaded.error();
        cache_->invalidateListingsShowing(key);
        return Status::success();
    }

private:
    std::shared_ptr<r2::R2ClientSlot> slot_;
    std::shared_ptr<cache::DiskCache> cache_;
};

}  // namespace

DriveBridge::DriveBridge(DriveBridgeSettings settings, std::shared_ptr<cache::DiskCache> cache,
                         std::shared_ptr<net::HttpTransport> transport)
    : settings_(std::move(settings)), cache_(std::move(cache)), transport_(std::move(transport)) {
    client_ = std::make_shared<r2::R2ClientSlot>(std::make_shared<r2::R2Client>(settings_.bucket, transport_));
    uploads_ = std::make_shared<upload::UploadQueue>(std::make_shared<SlotUploader>(client_, cache_), settings_.journalDirectory);
    std::weak_ptr<upload::UploadQueue> queue = uploads_;
    // Content whose upload is pending stays in the cache whatever the user clears.
    cache_->setPinPredicate([queue](const std::string& key) {
        auto uploads = queue.lock();
        return uploads && uploads->pendingFor(key).has_value();
    });
    auto handlers = std::make_shared<vfs::WebDAVHandlers>(client_, cache_, uploads_);
    vfs::WebDAVServer::Options options;
    options.hostAliases = settings_.hostAliases;
    options.spoolDirectory = settings_.spoolDirectory;
    server_ = std::make_unique<vfs::WebDAVServer>(settings_.port, std::make_shared<vfs::WebDAVDispatcher>(handlers),
                                                  options);
}

DriveBridge::~DriveBridge() {
    stop(std::chrono::milliseconds(0));
    cache_->setPinPredicate({});
}

Status DriveBridge::start() {
    paths::ensurePrivateDirectory(settings_.spoolDirectory);
    uploads_->start();
    return server_->start();
}

void DriveBridge::stop(std::chrono::milliseconds grace) {
    server_->stop();
    uploads_->stop(grace);
}

void DriveBridge::updateBucket(const r2::R2ClientSettings& bucket) {
    settings_.bucket = bucket;
    client_->set(std::make_shared<r2::R2Client>(bucket, transport_));
}

std::uint16_t DriveBridge::port() const { return server_->boundPort() ? server_->boundPort() : server_->port(); }
bool DriveBridge::isRunning() const { return server_->isRunning(); }

std::size_t DriveBridge::pendingUploads() const { return uploads_->pending().size(); }

std::uint64_t DriveBridge::pendingBytes() const {
    std::uint64_t total = 0;
    for (const auto& pending : uploads_->pending()) total += pending.size;
    return total;
}

}  // namespace velmora::bridge
