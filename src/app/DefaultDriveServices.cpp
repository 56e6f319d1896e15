/*
 * Turns a stored configuration into a running local drive server and answers connection tests on
 * the same bucket settings. Starting a server gathers bucket, port, folders and speed limiter into
 * one settings object, hands it to a handle that owns the bridge, and returns that handle only
 * once the bridge is listening. The handle can swap its bridge for another bucket while callers
 * keep the same handle. File system threads reach the current drive through a small locked holder,
 * which is emptied before a bridge is stopped.
 */
#include "app/DefaultDriveServices.h"

#include <algorithm>
#include <cerrno>

#include "core/bridge/DriveBridge.h"
#include "core/cache/FileCache.h"
#include "core/config/BuildConfiguration.h"
#include "core/drive/DriveHealth.h"
#include "core/net/CurlHttpTransport.h"
#include "core/net/RateLimiter.h"
#include "core/r2/R2Client.h"
#include "core/upload/FailureText.h"
#include "core/util/Mutex.h"
#include "core/util/Paths.h"

namespace velmora::app {
namespace {

// Keeps the settings, cache and transport after construction, because a change of bucket builds a
// second bridge from them.
class BridgeHandle final : public RunningBridge {
public:
    BridgeHandle(bridge::DriveBridgeSettings settings, std::shared_ptr<cache::FileCache> files,
                 std::shared_ptr<net::HttpTransport> transport)
        : settings_(std::move(settings)), files_(std::move(files)), transport_(std::move(transport)) {
        // One limiter for the whole run: a drive for another bucket keeps the speed.
        if (!settings_.drive.uploadLimiter) settings_.drive.uploadLimiter = std::make_shared<net::RateLimiter>();
        bridge_ = std::make_unique<bridge::DriveBridge>(settings_, files_, transport_);
        // Published before start(), so a source from driveSource() already yields this drive while
        // the server is not yet listening.
        current_->set(bridge_->state());
    }
    ~BridgeHandle() override { stop(); }

    Status start() { return bridge_->start(); }
    // The holder is emptied first, so a file system thread that asks during the grace period gets
    // null instead of a drive that is shutting down. The destructor comes through here too, so a
    // handle stopped earlier calls the bridge's stop() a second time.
    void stop() override {
        current_->set(nullptr);
        bridge_->stop(DefaultDriveServices::kUploadGrace);
    }
    // The function captures the shared holder and not `this`, so it may outlive the handle; it
    // then returns null, because the destructor has emptied the holder.
    std::function<std::shared_ptr<drive::DriveState>()> driveSource() const override {
        return [current = current_] { return current->get(); };
    }
    std::uint16_t port() const override { return bridge_->port(); }
    PendingUploads pendingUploads() const override { return summarizePending(bridge_->pendingTotals()); }
    void setUploadSpeed(const config::VelmoraConfig& config) override {
        applyUploadSpeed(*settings_.drive.uploadLimiter, config);
    }
    // The observer is also kept in the handle, since a replacement bridge starts without one and
    // updateConfiguration() has to install it again.
    void setPendingObserver(std::function<void()> observer) override {
        observer_ = std::move(observer);
        bridge_->setPendingObserver(observer_);
        bridge_->state()->setReachObserver(observer_);
    }
    void noteOffline(const std::string& line) override { bridge_->state()->noteOffline(line); }
    drive::DriveReport report() const override { return bridge_->report(); }
    // The running bridge is offered the new settings first, and success there ends the call with
    // server and drive state unchanged. Any failure from updateBucket() leads to the replacement
    // below, whose start status becomes the result.
    [[nodiscard]] Status updateConfiguration(const config::VelmoraConfig& config) override {
        auto bucket = bucketSettings(config);
        if (bridge_->updateBucket(bucket).ok()) return Status::success();
        // Another bucket: its own drive on the same port. The old one's saves stay journaled for
        // it, and its cached files are never served for the new one.
        settings_.bucket = bucket;
        // Read while the old bridge still exists. With a configured port of 0 the system picked
        // one, say 40123, and the new bridge must ask for 40123 and not 0 to keep its address.
        settings_.port = bridge_->port();
        current_->set(nullptr);
        bridge_->stop(DefaultDriveServices::kUploadGrace);
        // The old bridge is destroyed before the new one is built, as both use the same port,
        // spool folder and journal folder.
        bridge_.reset();
        bridge_ = std::make_unique<bridge::DriveBridge>(settings_, files_, transport_);
        current_->set(bridge_->state());
        bridge_->setPendingObserver(observer_);
        bridge_->state()->setReachObserver(observer_);
        Status started = bridge_->start();
        // Called even when the start failed: the pending counts now come from a different drive,
        // so what the observer last read is out of date.
        if (observer_) observer_();
        return started;
    }

private:
    // The drive being served, read by the file system's threads while this handle replaces it.
    class CurrentDrive {
    public:
        void set(std::shared_ptr<drive::DriveState> state) {
            util::LockGuard lock(mutex_);
            state_ = std::move(state);
        }
        // Returns a copy of the pointer made under the lock, so a caller's drive state stays alive
        // even if set() replaces it right afterwards.
        std::shared_ptr<drive::DriveState> get() {
            util::LockGuard lock(mutex_);
            return state_;
        }

    private:
        util::Mutex mutex_;
        std::shared_ptr<drive::DriveState> state_ GUARDED_BY(mutex_);
    };

    std::shared_ptr<CurrentDrive> current_ = std::make_shared<CurrentDrive>();
    bridge::DriveBridgeSettings settings_;
    std::shared_ptr<cache::FileCache> files_;
    std::shared_ptr<net::HttpTransport> transport_;
    std::unique_ptr<bridge::DriveBridge> bridge_;
    std::function<void()> observer_;
};

}  // namespace

// `totals` is taken by value, so the sort reorders only this copy. With save 7 at 30 of 100 bytes
// and save 4 at 50 of 60, `uploading` lists 4 before 7 and bytesDone is 80; `bytes` stays the
// total over all pending saves.
PendingUploads summarizePending(upload::UploadQueue::Totals totals) {
    PendingUploads summary;
    summary.count = totals.count;
    summary.bytes = totals.bytes;
    summary.deletes = totals.removals;
    auto& inFlight = totals.uploading;
    std::sort(inFlight.begin(), inFlight.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    for (const auto& save : inFlight) {
        summary.bytesDone += save.bytesSent;
        summary.uploading.push_back({save.key, save.bytesSent, save.size});
    }
    return summary;
}

void applyUploadSpeed(net::RateLimiter& limiter, const config::VelmoraConfig& config) {
    switch (config.uploadSpeed) {
        case config::UploadSpeed::kLimited:
            limiter.configure(net::RateLimiter::Mode::limited, config.uploadRateLimit);
            return;
        case config::UploadSpeed::kAdaptive:
            limiter.configure(net::RateLimiter::Mode::adaptive, config.uploadRateLimit);
            return;
        case config::UploadSpeed::kUnlimited:
            break;
    }
    // Reached by kUnlimited and by a value that matches no case, so an unknown speed setting does
    // not throttle.
    limiter.configure(net::RateLimiter::Mode::unlimited, config.uploadRateLimit);
}

r2::R2ClientSettings bucketSettings(const config::VelmoraConfig& config) {
    r2::R2ClientSettings settings;
    settings.endpointUrl = config.s3EndpointURL();
    settings.accessKeyId = config.accessKeyId;
    settings.secretAccessKey = config.secretAccessKey;
    settings.bucketName = config.bucketName;
    settings.encryptionEnabled = config.encryptionEnabled;
    settings.encryptionPassphrase = config.encryptionPassphrase;
    settings.previousEncryptionPassphrases = config.previousEncryptionPassphrases;
    return settings;
}

std::filesystem::path driveJournalDirectory() { return paths::stateDirectory() / "uploads"; }

DefaultDriveServices::DefaultDriveServices() : DefaultDriveServices(Settings{}) {}

DefaultDriveServices::DefaultDriveServices(Settings settings)
    : settings_(settings), transport_(std::make_shared<net::CurlHttpTransport>()) {}

// A failed request still yields an ok Result, with success false and the failure text as message;
// callers must look at `success` and not only at ok().
Result<ConnectionTestResult> DefaultDriveServices::testConnection(const config::VelmoraConfig& config) {
    r2::R2Client client(bucketSettings(config), transport_);
    auto tested = client.testConnection();
    if (!tested.ok()) {
        return ConnectionTestResult{false, upload::describeFailure(tested.error()).line,
                                    drive::DriveHealth::isUnreachable(tested.error())};
    }
    // `unreachable` keeps its default of false here: the bucket answered, even if it refused the
    // settings.
    return ConnectionTestResult{tested->success, tested->message};
}

Result<config::ProvisionedBucket> DefaultDriveServices::provisionUserBucket(const std::string& email,
                                                                            const std::string& displayName) {
    return config::VelmoraConfig::provisionUserBucket(email, displayName);
}

std::shared_ptr<cache::FileCache> DefaultDriveServices::createFileCache() {
    return std::make_shared<cache::FileCache>(paths::cacheDirectory());
}

Result<std::unique_ptr<RunningBridge>> DefaultDriveServices::startServer(const config::VelmoraConfig& config,
                                                                         std::shared_ptr<cache::FileCache> fileCache) {
    if (!fileCache) fileCache = createFileCache();
    bridge::DriveBridgeSettings settings;
    settings.bucket = bucketSettings(config);
    settings.port = config.localPort;
    settings.hostAliases = {config::hostAlias()};
    settings.allowOtherUsers = settings_.allowOtherUsers;
    settings.spoolDirectory = paths::stateDirectory() / "spool";
    settings.journalDirectory = driveJournalDirectory();
    settings.drive.uploadLimiter = std::make_shared<net::RateLimiter>();
    settings.drive.reachProbe = kReachProbe;
    // Set before the handle exists, so the first uploads already run at the configured speed. The
    // handle copies the settings but shares this limiter, which is how setUploadSpeed() later
    // reaches uploads in flight.
    applyUploadSpeed(*settings.drive.uploadLimiter, config);
    settings.drive.keepDeletedDays = config.keepDeletedDays;
    auto handle = std::make_unique<BridgeHandle>(settings, std::move(fileCache), transport_);
    if (Status started = handle->start(); !started.ok()) {
        Error error = started.error();
        // Only a taken port gets the longer text; domain and code stay as they were, and other
        // errors pass through unchanged. On either path the handle is destroyed on return, which
        // stops the bridge.
        if (error.domain == "POSIX" && error.code == EADDRINUSE) {
            const std::string port = std::to_string(config.localPort);
            error.description = "port " + port +
                                " is in use by another program. Choose another port with --port N (velmora mount or "
                                "serve, for that run), or for good with `velmora config set localPort N`, or stop "
                                "the program that uses port " +
                                port + " (`ss -ltnp sport = :" + port + "` names it)";
        }
        return error;
    }
    return std::unique_ptr<RunningBridge>(std::move(handle));
}

}  // namespace velmora::app
