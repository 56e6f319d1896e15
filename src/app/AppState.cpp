/*
 * Drives the start sequence as a chain of steps on the main thread, where each step either calls
 * the next or ends the sequence through finishStart(). currentStart_ serves as the lock that keeps
 * starts apart, and the queue behind it feeds the next one. Provisioning and connection tests
 * leave the chain through runInBackground(), whose continuation picks it up again on the main
 * thread. A stop can slip in at those waits, so it only sets a flag that the following steps
 * check. State that observers can see is changed through small setters that notify them.
 */
#include "app/AppState.h"

#include <atomic>
#include <utility>

#include "app/DriveStatusModel.h"
#include "core/util/Log.h"

namespace velmora::app {
namespace {

constexpr const char* kIncompleteMessage = "Configuration incomplete";
constexpr const char* kIncompleteExplanation = "Please enter your Cloudflare R2 credentials in Settings.";
constexpr const char* kConnectingMessage = "Connecting to R2...";
constexpr const char* kConnectionFailedMessage = "Connection failed";
constexpr const char* kServerErrorMessage = "Server error";
constexpr const char* kMountFailedMessage = "Mount failed";
constexpr const char* kUnmountingMessage = "Unmounting...";
constexpr const char* kDisconnectedMessage = "Disconnected";

// The settings a bucket client is built from; a change of any of them must reach a running server.
bool bucketSettingsDiffer(const config::VelmoraConfig& a, const config::VelmoraConfig& b) {
    // Settings not compared here, such as the cache limit, upload speed, port and mount path, do
    // not make replaceConfig() rebuild the server's client, nor do they trigger the refusal in
    // setConfig().
    return a.accountId != b.accountId || a.accessKeyId != b.accessKeyId || a.secretAccessKey != b.secretAccessKey ||
           a.bucketName != b.bucketName || a.customEndpoint != b.customEndpoint ||
           a.encryptionEnabled != b.encryptionEnabled || a.encryptionPassphrase != b.encryptionPassphrase ||
           a.previousEncryptionPassphrases != b.previousEncryptionPassphrases;
}

constexpr const char* kNoPassphraseMessage = "Encryption key missing";

}  // namespace

std::optional<std::string> AppState::missingPassphraseReason(const config::VelmoraConfig& config) {
    // An empty result means the drive may run: encryption is off, or a passphrase is present. The
    // state of the secret store only chooses the wording below.
    if (!config.encryptionEnabled || !config.encryptionPassphrase.empty()) return std::nullopt;
    std::string why = config.secretsUnavailable
                          ? "the secret store could not be read (it may be locked or not running); unlock it and "
                            "connect again"
                          : "none is stored on this computer; enter your recovery key with \"velmora config set "
                            "encryptionPassphrase\", or pair this computer with one that has it";
    return "Encryption is on but no passphrase is available: " + why;
}

AppState::AppState(Collaborators collaborators)
    : mainThread_(collaborators.mainThread),
      services_(collaborators.services),
      mounter_(collaborators.mounter),
      configStore_(collaborators.configStore),
      opener_(collaborators.opener) {
    fileCache_ = services_.createFileCache();
    config_ = configStore_.load();
    // The cache exists before the configuration is read, so its limit has to be applied
    // afterwards. A null cache is tolerated here and wherever the limit changes.
    if (fileCache_) fileCache_->setLimit(config_.cacheLimit);
    // This can be true while bridge_ is still null, so being mounted does not imply that a server
    // runs in this process.
    isMounted_ = mounter_.getMountedVolumePath().has_value();
}

AppState::~AppState() {
    // Releasing the token first turns every job already posted, and any that a worker posts while
    // it is being joined, into a no-op. Joining then makes sure no worker still uses services_
    // through this object.
    lifetime_.reset();
    for (auto& [id, thread] : backgroundThreads_) {
        if (thread.joinable()) thread.join();
    }
}

std::optional<std::uint16_t> AppState::serverPort() const {
    if (!bridge_) return std::nullopt;
    return bridge_->port();
}

PendingUploads AppState::pendingUploads() const {
    return bridge_ ? bridge_->pendingUploads() : PendingUploads{};
}

drive::DriveReport AppState::driveReport() const {
    return bridge_ ? bridge_->report() : drive::DriveReport{};
}

Status AppState::setConfig(config::VelmoraConfig config) {
    // The refusals apply only to a running server. Without one the configuration is accepted even
    // if it lacks a passphrase, and completenessStep() stops the next start instead.
    if (bridge_ && bucketSettingsDiffer(config_, config)) {
        // Never hand a running drive keys or credentials that are missing only because the store
        // could not be read: it would fail every request or, worse, seal nothing.
        std::optional<std::string> refusal;
        if (config.secretsUnavailable) {
            refusal = "The change was not applied: the secret store could not be read, so the drive keeps its "
                      "current keys. Unlock the keyring and try again.";
        } else if (auto missing = missingPassphraseReason(config)) {
            refusal = "The change was not applied. " + *missing;
        }
        if (refusal) {
            log::line(*refusal);
            setLastError(*refusal);
            return Error{"Velmora", 1, *refusal};
        }
    }
    replaceConfig(std::move(config));
    return Status::success();
}

void AppState::showStoredConfig(config::VelmoraConfig stored) {
    // What the store could not give is what this process already knows.
    if (stored.secretsUnavailable) {
        // Gaps are filled field by field, so a secret that the store did deliver wins over the
        // live one.
        if (stored.secretAccessKey.empty()) stored.secretAccessKey = config_.secretAccessKey;
        if (stored.encryptionPassphrase.empty()) stored.encryptionPassphrase = config_.encryptionPassphrase;
        // A list shorter than the live one counts as incomplete and is replaced whole: with three
        // live entries and one loaded, all three live entries stay.
        if (stored.previousEncryptionPassphrases.size() < config_.previousEncryptionPassphrases.size())
            stored.previousEncryptionPassphrases = config_.previousEncryptionPassphrases;
        // With the gaps filled from the live configuration, the result is as complete as that one
        // was, so its flag is carried over too.
        stored.secretsUnavailable = config_.secretsUnavailable;
    }
    // A secret kept for this session only is nowhere to be read again.
    if (secretForSession_) {
        if (stored.secretAccessKey.empty()) {
            stored.secretAccessKey = config_.secretAccessKey;
        } else {
            // The store now has a secret of its own, so later reloads take whatever it holds.
            secretForSession_ = false;
        }
    }
    // This assigns config_ directly instead of calling replaceConfig(), which would pass
    // credentials and upload speed on to the running server. Only the shared cache limit takes
    // effect.
    if (fileCache_ && stored.cacheLimit != config_.cacheLimit) fileCache_->setLimit(stored.cacheLimit);
    config_ = std::move(stored);
    notify(Property::config);
}

// ---- start ----

void AppState::startDrive(std::function<void()> done) {
    postToSelf([this, done = std::move(done)]() mutable { enqueueStart({StartKind::drive, std::move(done)}); });
}

void AppState::startServer(std::function<void()> done) {
    postToSelf([this, done = std::move(done)]() mutable { enqueueStart({StartKind::serverOnly, std::move(done)}); });
}

void AppState::enqueueStart(StartRequest request) {
    waitingStarts_.push_back(std::move(request));
    // When a start is already running, the request just stays queued; finishStart() posts the call
    // that picks it up.
    if (!currentStart_) beginNextStart();
}

void AppState::beginNextStart() {
    // Both conditions can occur when the call comes from finishStart()'s posted job: a new request
    // may have taken the free slot in the meantime, or a stop may have emptied the queue.
    if (currentStart_ || waitingStarts_.empty()) return;
    currentStart_ = std::move(waitingStarts_.front());
    waitingStarts_.pop_front();
    provisionStep();
}

void AppState::provisionStep() {
    if (!config_.bucketName.empty() || config_.userEmail.empty()) {
        completenessStep();
        return;
    }
    // The address is copied into the job, so the worker never reads config_, which belongs to the
    // main thread.
    runInBackground([this, email = config_.userEmail]() -> std::function<void()> {
        auto provisioned = services_.provisionUserBucket(email, "");
        return [this, provisioned = std::move(provisioned)]() {
            if (provisioned.ok()) {
                // The copy is taken now, not when the work began, so settings changed during the
                // wait are kept and only the bucket name and user id are overwritten.
                config::VelmoraConfig updated = config_;
                updated.bucketName = provisioned->bucketName;
                updated.userId = provisioned->userId;
                replaceConfig(std::move(updated));
                configStore_.save(config_);
            } else {
                log::line("Failed to auto provision user bucket: " + provisioned.error().description);
            }
            // A failed provisioning does not end the start by itself; the checks in the next step
            // decide whether it can go on.
            completenessStep();
        };
    });
}

bool AppState::endIfCancelled() {
    // stopDrive() sets the flag only while a start runs, and finishStart() clears it. On true the
    // caller must return at once, since currentStart_ no longer holds a value.
    if (!startCancelled_) return false;
    setConnecting(false);
    finishStart();
    return true;
}

void AppState::completenessStep() {
    if (endIfCancelled()) return;
    // With encryption on, nothing may start without the key: new saves would have nothing to be
    // sealed with. Saves journaled earlier wait for the next start.
    if (auto missing = missingPassphraseReason(config_)) {
        setConnecting(false);
        setStatusMessage(kNoPassphraseMessage);
        setLastError(*missing);
        finishStart();
        return;
    }
    // A server-only start branches off after the passphrase check, so that check binds it as well,
    // while the checks below do not.
    if (currentStart_->kind == StartKind::serverOnly) {
        serverStep();
        return;
    }
    if (!config_.isConfigured()) {
        // What is missing and how to give it (a secret the store lost names the environment too).
        setStatusMessage(kIncompleteMessage);
        setLastError(notSetUpReason(config_).value_or(kIncompleteExplanation));
        finishStart();
        return;
    }
    connectionStep();
}

void AppState::connectionStep() {
    setConnecting(true);
    setStatusMessage(kConnectingMessage);
    setLastError(std::nullopt);
    // The worker tests its own copy. serverStep() later reads config_ afresh, so a setting changed
    // during the test is used for the server although it was not the one tested.
    runInBackground([this, tested = config_]() -> std::function<void()> {
        auto outcome = services_.testConnection(tested);
        return [this, outcome = std::move(outcome)]() {
            // Cancellation is checked before the outcome, so a test that fails after a stop does
            // not replace the "Disconnected" message with a failure.
            if (endIfCancelled()) return;
            if (outcome.ok() && !outcome->success && outcome->unreachable) {
                // Offline: the drive starts all the same and serves what this computer has; saves
                // wait in the journal, and the drive connects when the bucket answers.
                log::line("Starting offline: " + outcome->message +
                          "; cached files are served and saves wait until the bucket is back");
                offlineAtStart_ = outcome->message;
                serverStep();
                return;
            }
            // Two kinds of failure meet here: the test could not run, which carries an error, or
            // it ran and was refused, which carries a message. The unreachable case has already
            // been taken out above.
            if (!outcome.ok() || !outcome->success) {
                setConnecting(false);
                setStatusMessage(kConnectionFailedMessage);
                setLastError(outcome.ok() ? outcome->message : outcome.error().description);
                finishStart();
                return;
            }
            serverStep();
        };
    });
}

void AppState::serverStep() {
    if (endIfCancelled()) return;
    // A server of an earlier start (its mount failed, or a serve run) still holds the port: stop it
    // first, or the new one could never listen.
    if (bridge_) {
        bridge_->stop();
        bridge_.reset();
    }
    auto started = services_.startServer(config_, fileCache_);
    if (!started.ok()) {
        setConnecting(false);
        setStatusMessage(kServerErrorMessage);
        setLastError("Failed to bind to port " + std::to_string(config_.localPort) + ": " +
                     started.error().description);
        finishStart();
        return;
    }
    bridge_ = std::move(started.value());
    watchPendingUploads();
    // The reason moves from the start to the running drive. After an online start the exchange
    // yields nothing, which also clears a line left by an earlier drive.
    offlineLine_ = std::exchange(offlineAtStart_, std::nullopt);
    if (offlineLine_) bridge_->noteOffline(*offlineLine_);
    // No setConnecting(false) is needed on this path, because only connectionStep() sets it to
    // true and a server-only start never goes there.
    if (currentStart_->kind == StartKind::serverOnly) {
        setStatusMessage("Serving on port " + std::to_string(bridge_->port()));
        finishStart();
        return;
    }
    mountStep();
}

void AppState::mountStep() {
    if (endIfCancelled()) return;
    setStatusMessage(kMountingMessage);
    Status mounted = mounter_.mount({.port = bridge_->port(),
                                     .mountPath = config_.mountPath,
                                     .method = config_.mountMethod,
                                     .drive = bridge_->driveSource()});
    // On failure bridge_ is kept and goes on running; the next serverStep() or a stop ends it.
    if (!mounted.ok()) {
        setStatusMessage(kMountFailedMessage);
        setLastError("Failed to mount drive: " + mounted.error().description);
    } else {
        setMounted(true);
        setStatusMessage(connectedMessage());
        if (offlineLine_) setLastError(*offlineLine_);
    }
    setConnecting(false);
    finishStart();
}

std::string AppState::connectedMessage() const {
    if (bridge_ && bridge_->report().offline)
        return "Offline: " + config_.bucketName + " cannot be reached; cached files are served and saves wait";
    return "Connected to " + config_.bucketName;
}

void AppState::refreshReach() {
    // While a start runs, the status message belongs to its steps, so an upload announcement must
    // not overwrite it.
    if (!bridge_ || !isMounted_ || currentStart_) return;
    // The state is recognised by the beginning of the text, which leaves messages such as
    // "Unmounting..." alone. These prefixes must stay in step with connectedMessage(), or the
    // status would stop following the bucket.
    const bool connectedOrOffline =
        statusMessage_.rfind("Connected to ", 0) == 0 || statusMessage_.rfind("Offline: ", 0) == 0;
    if (!connectedOrOffline) return;
    std::string message = connectedMessage();
    // This runs for each upload announcement, so returning on equal text spares observers a
    // notification when nothing changed.
    if (message == statusMessage_) return;
    setStatusMessage(std::move(message));
    // Back online: the line that said why the drive started offline no longer holds.
    if (statusMessage_.rfind("Connected to ", 0) == 0 && offlineLine_ && lastError_ == offlineLine_) {
        offlineLine_.reset();
        setLastError(std::nullopt);
    }
}

void AppState::finishStart() {
    offlineAtStart_.reset();
    // The callback is moved out and the state reset before it is called, so it already sees
    // isStarting() as false. The next start is posted rather than called directly, which keeps one
    // sequence from nesting inside another.
    auto done = std::move(currentStart_->done);
    currentStart_.reset();
    startCancelled_ = false;
    if (!waitingStarts_.empty()) postToSelf([this] { beginNextStart(); });
    if (done) done();
}

// ---- stop, test, open ----

void AppState::stopDrive(std::function<void()> done) {
    postToSelf([this, done = std::move(done)]() {
        // A start under way (or waiting for its turn) is cancelled: it ends at its next step
        // without starting or mounting anything.
        if (currentStart_) startCancelled_ = true;
        // The queue is emptied before any callback runs. Only the waiting starts are answered
        // here; the current one gets its callback from finishStart() once its next step notices
        // the flag.
        auto waiting = std::move(waitingStarts_);
        waitingStarts_.clear();
        for (auto& start : waiting) {
            if (start.done) start.done();
        }
        setStatusMessage(kUnmountingMessage);
        (void)mounter_.unmount(config_.mountPath);
        if (bridge_) {
            bridge_->stop();
            // The count is read after stop(), so it covers what the stop left behind, and before
            // reset(), after which there is nothing to ask.
            savesKeptAtStop_ = bridge_->pendingUploads().count;
            bridge_.reset();
        }
        offlineLine_.reset();
        setMounted(false);
        setStatusMessage(kDisconnectedMessage);
        if (done) done();
    });
}

void AppState::testConnection(config::VelmoraConfig config, std::function<void(ConnectionTestResult)> done) {
    postToSelf([this, config = std::move(config), done = std::move(done)]() mutable {
        // The hop to the main thread comes first because runInBackground() changes
        // backgroundThreads_, which has no lock.
        runInBackground([this, config = std::move(config), done = std::move(done)]() mutable -> std::function<void()> {
            auto outcome = services_.testConnection(config);
            ConnectionTestResult result =
                outcome.ok() ? std::move(outcome.value()) : ConnectionTestResult{false, outcome.error().description};
            return [done = std::move(done), result = std::move(result)]() {
                if (done) done(result);
            };
        });
    });
}

void AppState::openInFinder() {
    auto path = mounter_.getMountedVolumePath().value_or(std::filesystem::path(config_.mountPath));
    (void)opener_.open(path);
}

// ---- observable values ----

AppState::ObserverId AppState::addObserver(Observer observer) {
    ObserverId id = nextObserverId_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void AppState::removeObserver(ObserverId id) {
    observers_.erase(id);
}

void AppState::notify(Property property) {
    // A copy: an observer may add or remove observers while it is called.
    auto observers = observers_;
    for (auto& [id, observer] : observers) {
        // An observer removed by an earlier one during this round is skipped, so its callback does
        // not run after removal. One added during the round is first called at the next
        // notification.
        if (observers_.count(id)) observer(property);
    }
}

void AppState::replaceConfig(config::VelmoraConfig config) {
    // Both comparisons need the old values, so they come before config_ is overwritten.
    bool reachesBridge = bridge_ && bucketSettingsDiffer(config_, config);
    bool speedChanged = config.uploadSpeed != config_.uploadSpeed || config.uploadRateLimit != config_.uploadRateLimit;
    if (fileCache_ && config.cacheLimit != config_.cacheLimit) fileCache_->setLimit(config.cacheLimit);
    config_ = std::move(config);
    if (bridge_ && speedChanged) bridge_->setUploadSpeed(config_);
    notify(Property::config);
    if (reachesBridge) {
        Status updated = bridge_->updateConfiguration(config_);
        // A failure is only reported: config_ keeps the new settings and is not rolled back.
        if (!updated.ok()) setLastError(updated.error().description);
    }
}

void AppState::watchPendingUploads() {
    // Called on the drive's threads: at most one announcement waits on the main thread at a time.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<int> alive = lifetime_;
    MainThread& mainThread = mainThread_;
    bridge_->setPendingObserver([this, posted, alive, &mainThread] {
        // The exchange returns true when an announcement is already waiting, so a burst of ten
        // changes before the main thread gets round to it posts one job.
        if (posted->exchange(true)) return;
        mainThread.post([this, posted, alive] {
            if (alive.expired()) return;
            // The flag is lowered before the state is read. A change arriving during the calls
            // below then posts a new job; lowered afterwards, that change could go unannounced.
            posted->store(false);
            refreshReach();
            notify(Property::pendingUploads);
        });
    });
}

void AppState::setMounted(bool value) {
    isMounted_ = value;
    notify(Property::isMounted);
}

void AppState::setConnecting(bool value) {
    isConnecting_ = value;
    notify(Property::isConnecting);
}

void AppState::setStatusMessage(std::string value) {
    statusMessage_ = std::move(value);
    notify(Property::statusMessage);
}

void AppState::setLastError(std::optional<std::string> value) {
    lastError_ = std::move(value);
    notify(Property::lastError);
}

// ---- threads ----

void AppState::postToSelf(std::function<void()> job) {
    std::weak_ptr<int> alive = lifetime_;
    mainThread_.post([alive, job = std::move(job)]() {
        if (alive.expired()) return;
        job();
    });
}

void AppState::runInBackground(std::function<std::function<void()>()> work) {
    std::uint64_t id = nextBackgroundId_++;
    std::weak_ptr<int> alive = lifetime_;
    MainThread& mainThread = mainThread_;
    // The job posted by the worker runs on the main thread, as does this insertion, so the map is
    // touched by one thread only and needs no lock.
    backgroundThreads_.emplace(id, std::thread([this, id, alive, &mainThread, work = std::move(work)]() {
                                   auto continuation = work();
                                   mainThread.post([this, id, alive, continuation = std::move(continuation)]() {
                                       if (alive.expired()) return;
                                       if (auto found = backgroundThreads_.find(id);
                                           found != backgroundThreads_.end()) {
                                           // Destroying a std::thread that is still joinable
                                           // terminates the program, so the join must precede the
                                           // erase. It is short, since posting this job is the
                                           // last thing the worker does.
                                           found->second.join();
                                           backgroundThreads_.erase(found);
                                       }
                                       // The continuation runs after the clean-up because it may
                                       // itself start background work, as provisioning does when
                                       // it leads on to the connection test.
                                       continuation();
                                   });
                               }));
}

}  // namespace velmora::app
