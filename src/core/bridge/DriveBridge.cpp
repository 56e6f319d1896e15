/*
 * Builds one drive from its parts and runs them in a fixed order. The constructor wraps the
 * transport, puts the bucket client into a slot shared by the drive state and the re-encryption,
 * and sets the server on top of that state. Requests therefore go from the server through the
 * handlers to the state, and from there through the slot to the bucket. start() brings the parts
 * up and stop() takes them down with the re-encryption first; updateBucket() swaps the client in
 * the slot while the rest stays in place.
 */
#include "core/bridge/DriveBridge.h"

#include "core/bridge/SlowBucketWatch.h"
#include "core/crypto/Sha256.h"
#include "core/util/Log.h"
#include "core/util/Paths.h"
#include "core/util/Text.h"
#include "core/webdav/WebDAVDispatcher.h"
#include "core/webdav/WebDAVHandlers.h"

namespace velmora::bridge {

// Letter case and trailing slashes of the endpoint don't count, while the bucket name is taken
// exactly as given. The file names below are digests of this text, so changing its form would make
// existing state files unfindable.
std::string DriveBridge::bucketIdentity(const r2::R2ClientSettings& bucket) {
    std::string endpoint = text::toLowerAscii(bucket.endpointUrl.value_or(""));
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return endpoint + " " + bucket.bucketName;
}

DriveBridge::ReencryptionPaths DriveBridge::reencryptionPaths(const std::filesystem::path& journalDirectory,
                                                             const r2::R2ClientSettings& bucket) {
    // parent_path() makes the folder a sibling: "/x/journal" gives "/x/reencryption". With a
    // trailing slash, "/x/journal/" would give "/x/journal/reencryption", inside the journal.
    auto folder = journalDirectory.parent_path() / "reencryption";
    // A digest, not the identity itself: endpoints and bucket names hold characters file names cannot.
    std::string name = crypto::Sha256::hexDigest(bucketIdentity(bucket)).substr(0, 32) + ".json";
    return {folder / name, folder / "work"};
}

std::shared_ptr<r2::ConditionalWriteSupport> DriveBridge::conditionalWrites(
    const std::filesystem::path& journalDirectory, const r2::R2ClientSettings& bucket) {
    std::string name = crypto::Sha256::hexDigest(bucketIdentity(bucket)).substr(0, 32) + ".no-conditional-writes";
    return std::make_shared<r2::ConditionalWriteSupport>(journalDirectory.parent_path() / "service" / name);
}

// `settings` is moved from first, so the identity is computed from settings_, which must stay
// declared before identity_.
DriveBridge::DriveBridge(DriveBridgeSettings settings, std::shared_ptr<cache::FileCache> files,
                         std::shared_ptr<net::HttpTransport> transport)
    : settings_(std::move(settings)), identity_(bucketIdentity(settings_.bucket)) {
    transport_ = std::make_shared<SlowBucketWatch>(std::move(transport), settings_.slowRequest,
                                                   [](const std::string& line) { log::line(line); });
    // Kept as a member so that clients made later by updateBucket() go on with the same record.
    conditions_ = conditionalWrites(settings_.journalDirectory, settings_.bucket);
    client_ = std::make_shared<r2::R2ClientSlot>(std::make_shared<r2::R2Client>(
        settings_.bucket, transport_, util::Clock::system(), r2::R2TransferLimits{}, conditions_));
    drive::DriveState::Options options = settings_.drive;
    options.queue.identity = identity_;
    options.queue.identityName = settings_.bucket.bucketName;
    state_ = std::make_shared<drive::DriveState>(client_, std::move(files), settings_.journalDirectory, options);
    auto handlers = std::make_shared<webdav::WebDAVHandlers>(state_);
    http::WebDAVServer::Options serverOptions;
    serverOptions.hostAliases = settings_.hostAliases;
    serverOptions.allowOtherUsers = settings_.allowOtherUsers;
    serverOptions.spoolDirectory = settings_.spoolDirectory;
    server_ = std::make_unique<http::WebDAVServer>(settings_.port, std::make_shared<webdav::WebDAVDispatcher>(handlers),
                                                  serverOptions);

    auto paths = reencryptionPaths(settings_.journalDirectory, settings_.bucket);
    // Weak, so the hooks don't keep the drive state alive; once it is gone, no save counts as
    // pending and a rewrite is not passed on.
    std::weak_ptr<drive::DriveState> state = state_;
    drive::Reencryptor::Hooks hooks;
    hooks.hasPendingSave = [state](const std::string& key) {
        auto drive = state.lock();
        return drive && drive->hasPendingSave(key);
    };
    hooks.rewritten = [state](const std::string& key, const std::string& fromEtag, const std::string& toEtag) {
        if (auto drive = state.lock()) drive->contentRewritten(key, fromEtag, toEtag);
    };
    hooks.mayWrite = [check = state_->keyCheck()](const r2::R2Client& client, const std::atomic<bool>& cancel) {
        return check->mayWrite(client, &cancel);
    };
    reencryptor_ = std::make_unique<drive::Reencryptor>(client_, paths.stateFile, paths.workDirectory, std::move(hooks));
    // A raw pointer that doesn't extend the re-encryption's life; the destructor has to withdraw
    // the source that captures it.
    drive::Reencryptor* reencryptor = reencryptor_.get();
    state_->setReencryptionSource([reencryptor]() -> std::optional<drive::ReencryptionProgress> {
        auto progress = reencryptor->progress();
        // Shown while it runs, and afterwards while it has something to say.
        if (progress.running || progress.failed > 0 || progress.lastProblem) return progress;
        return std::nullopt;
    });
}

// stop() runs here even after an explicit stop() or without a start(), so the parts must tolerate
// that. The source is cleared because state() hands out shared ownership: the drive state can
// outlive reencryptor_.
DriveBridge::~DriveBridge() {
    stop(std::chrono::milliseconds(0));
    state_->setReencryptionSource({});
}

Status DriveBridge::start() {
    paths::ensurePrivateDirectory(settings_.spoolDirectory);
    // The port first: when it is taken, nothing else has begun (no upload of the journal started).
    if (Status listening = server_->listen(); !listening.ok()) return listening;
    state_->start();
    if (Status answering = server_->start(); !answering.ok()) return answering;
    started_ = true;
    // Has to come before the re-encryption starts, or it could delete the files of the new run.
    drive::Reencryptor::removeWorkFiles(reencryptionPaths(settings_.journalDirectory, settings_.bucket).workDirectory);
    reencryptor_->start();
    return Status::success();
}

// The server stops before the drive state, so no new requests come in while uploads use up their
// grace.
void DriveBridge::stop(std::chrono::milliseconds grace) {
    started_ = false;
    reencryptor_->stop();
    server_->stop();
    state_->stop(grace);
}

Status DriveBridge::updateBucket(const r2::R2ClientSettings& bucket) {
    if (bucketIdentity(bucket) != identity_) return Error{"VelmoraBridge", 1, "another bucket needs a drive of its own"};
    settings_.bucket = bucket;
    // Stopped before the swap, so that one run doesn't continue across two clients.
    reencryptor_->stop();
    client_->set(std::make_shared<r2::R2Client>(bucket, transport_, util::Clock::system(), r2::R2TransferLimits{},
                                                conditions_));
    // On a drive not started, the new client just waits in the slot for start().
    if (started_) {
        state_->keyCheck()->start();  // a refusal of the new keys is known without waiting for a save
        reencryptor_->start();
    }
    return {};
}

// Until a port is bound this is the configured one, so with port 0 it returns 0 before start() has
// succeeded in listening.
std::uint16_t DriveBridge::port() const { return server_->boundPort() ? server_->boundPort() : server_->port(); }
bool DriveBridge::isRunning() const { return server_->isRunning(); }

std::vector<upload::PendingUpload> DriveBridge::pendingUploads() const { return state_->uploads()->pending(); }
upload::UploadQueue::Totals DriveBridge::pendingTotals() const { return state_->uploads()->totals(); }

void DriveBridge::setPendingObserver(std::function<void()> observer) {
    state_->uploads()->setChangeObserver(std::move(observer));
}

}  // namespace velmora::bridge
