/*
 * Stands in for the drive's services by logging calls as text lines and returning scripted
 * outcomes. startServer() hands out bridges that keep a reference to the services and report back
 * to them, so the log and the count of running servers sit in one place under one mutex. The
 * services must therefore outlive their bridges. Connection tests also pass a gate, which has a
 * mutex of its own, so a test can hold them midway.
 */
#include "support/FakeDriveServices.h"

#include <algorithm>

namespace velmora::test {

void DriveGate::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void DriveGate::open() {
    {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }
    changed_.notify_all();
}

// A caller held at a closed gate shows up in waitForWaiters(). With the gate open, the count rises
// and falls under one hold of the lock, so that caller is never seen waiting.
void DriveGate::passThrough() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Wakes waitForWaiters(), which shares this condition variable with the callers held at the
    // gate.
    changed_.notify_all();
    // Bounded, so a test that forgets to open cannot hang its process.
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return !closed_; });
    --waiting_;
}

bool DriveGate::waitForWaiters(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
}

FakeDriveBridge::FakeDriveBridge(FakeDriveServices& services, int serial, std::uint16_t port)
    : services_(services), serial_(serial), port_(port) {}

FakeDriveBridge::~FakeDriveBridge() {
    // A bridge dropped without stop() still leaves the running count, but writes no "stop #N"
    // line, so the log shows explicit stops only.
    if (!stopped_) services_.bridgeStopped(serial_);
}

void FakeDriveBridge::stop() {
    // A second stop() must do nothing, or running_ would go down twice for one server.
    if (stopped_) return;
    stopped_ = true;
    services_.record("stop #" + std::to_string(serial_));
    services_.bridgeStopped(serial_);
}

app::PendingUploads FakeDriveBridge::pendingUploads() const {
    std::lock_guard lock(services_.mutex_);
    // The value belongs to the services, so setPendingUploads() also changes what bridges already
    // running report.
    return services_.pending_;
}

void FakeDriveBridge::setUploadSpeed(const config::VelmoraConfig& config) {
    // The rate is logged in every mode, as in "speed #1 limited 500".
    const char* mode = config.uploadSpeed == config::UploadSpeed::kLimited    ? "limited"
                       : config.uploadSpeed == config::UploadSpeed::kAdaptive ? "adaptive"
                                                                             : "unlimited";
    services_.record("speed #" + std::to_string(serial_) + " " + mode + " " + std::to_string(config.uploadRateLimit));
}

void FakeDriveBridge::noteOffline(const std::string& line) {
    // record() locks the services' mutex itself, and that mutex is not recursive, so it must
    // return before the lock below is taken.
    services_.record("offline #" + std::to_string(serial_) + " " + line);
    std::lock_guard lock(services_.mutex_);
    offline_ = true;
}

drive::DriveReport FakeDriveBridge::report() const {
    drive::DriveReport report;
    std::lock_guard lock(services_.mutex_);
    // The flag is kept per bridge and is not cleared again; a newly started bridge begins online.
    report.offline = offline_;
    return report;
}

Status FakeDriveBridge::updateConfiguration(const config::VelmoraConfig& config) {
    services_.record("update #" + std::to_string(serial_) + " bucket=" + config.bucketName +
                     " encrypted=" + (config.encryptionEnabled ? "1" : "0"));
    return Status::success();
}

void FakeDriveServices::setConnectionOutcome(Result<app::ConnectionTestResult> outcome) {
    std::lock_guard lock(mutex_);
    connectionOutcome_ = std::move(outcome);
}

void FakeDriveServices::setServerFailure(std::optional<Error> failure) {
    std::lock_guard lock(mutex_);
    serverFailure_ = std::move(failure);
}

void FakeDriveServices::setProvisioner(Provisioner provisioner) {
    std::lock_guard lock(mutex_);
    provisioner_ = std::move(provisioner);
}

void FakeDriveServices::setPendingUploads(app::PendingUploads pending) {
    std::lock_guard lock(mutex_);
    pending_ = pending;
}

std::vector<std::string> FakeDriveServices::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<config::VelmoraConfig> FakeDriveServices::testedConfigs() const {
    std::lock_guard lock(mutex_);
    return tested_;
}

int FakeDriveServices::runningServers() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int FakeDriveServices::mostServersAtOnce() const {
    std::lock_guard lock(mutex_);
    return mostRunning_;
}

void FakeDriveServices::record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
}

void FakeDriveServices::bridgeStopped(int) {
    std::lock_guard lock(mutex_);
    // The serial is ignored; only the number of running servers matters here.
    --running_;
}

Result<app::ConnectionTestResult> FakeDriveServices::testConnection(const config::VelmoraConfig& config) {
    {
        std::lock_guard lock(mutex_);
        // Logged before the gate, so a test can see the call while it is still held there.
        calls_.push_back("test bucket=" + config.bucketName);
        tested_.push_back(config);
    }
    // The mutex is free during the wait; holding it would block calls() and the setters until the
    // gate opened. The outcome is read afterwards, so a test may still change it while the call
    // waits.
    connectionGate_.passThrough();
    std::lock_guard lock(mutex_);
    return connectionOutcome_;
}

Result<config::ProvisionedBucket> FakeDriveServices::provisionUserBucket(const std::string& email,
                                                                         const std::string& displayName) {
    Provisioner provisioner;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("provision email=" + email + " name=" + displayName);
        // Copied so that it runs outside the lock: it may take long, and it may call back into
        // this object.
        provisioner = provisioner_;
    }
    if (!provisioner) return Error{"Velmora", 2, "HTTP Error"};
    return provisioner(email, displayName);
}

std::shared_ptr<cache::FileCache> FakeDriveServices::createFileCache() {
    return nullptr;
}

Result<std::unique_ptr<app::RunningBridge>> FakeDriveServices::startServer(const config::VelmoraConfig& config,
                                                                           std::shared_ptr<cache::FileCache>) {
    std::lock_guard lock(mutex_);
    // The failure stays in force until it is set to empty. A failed start uses up no serial and
    // leaves the running count alone, so the next success after "#1" is "#2".
    if (serverFailure_) {
        calls_.push_back("start port=" + std::to_string(config.localPort) + " failed");
        return *serverFailure_;
    }
    int serial = ++serials_;
    calls_.push_back("start port=" + std::to_string(config.localPort) + " #" + std::to_string(serial));
    ++running_;
    // A high-water mark that never falls. Stopping #1 before starting #2 leaves it at 1; starting
    // #2 while #1 still runs makes it 2, which reveals the overlap even after both have stopped.
    mostRunning_ = std::max(mostRunning_, running_);
    return std::unique_ptr<app::RunningBridge>(std::make_unique<FakeDriveBridge>(*this, serial, config.localPort));
}

}  // namespace velmora::test
