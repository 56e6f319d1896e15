#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/DriveServices.h"

namespace velmora::test {

// A door the fake's blocking calls wait at while it is closed; open() lets every waiter through.
class DriveGate {
public:
    void close();
    void open();
    void passThrough();
    // Waits until `count` callers are waiting at the gate; false after `timeout`.
    bool waitForWaiters(int count, std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;  // guarded by mutex_
    int waiting_ = 0;      // guarded by mutex_
};

class FakeDriveServices;

// A "server" that listens nowhere. It tells its services when it is stopped, so they can count
// how many run at once.
class FakeDriveBridge final : public app::RunningBridge {
public:
    FakeDriveBridge(FakeDriveServices& services, int serial, std::uint16_t port);
    ~FakeDriveBridge() override;

    void stop() override;
    std::uint16_t port() const override { return port_; }
    app::PendingUploads pendingUploads() const override;
    [[nodiscard]] Status updateConfiguration(const config::VelmoraConfig& config) override;
    void setUploadSpeed(const config::VelmoraConfig& config) override;
    // Recorded as "offline #N <line>"; report() says offline from then on.
    void noteOffline(const std::string& line) override;
    drive::DriveReport report() const override;

private:
    FakeDriveServices& services_;
    int serial_;
    std::uint16_t port_;
    bool stopped_ = false;
    bool offline_ = false;  // guarded by services_.mutex_
};

// DriveServices with scripted outcomes that records what it was asked, in order, as lines such as
// "test bucket=b", "provision email=a@b.c name=", "start port=9876 #1", "stop #1",
// "update #1 bucket=b encrypted=1". Safe for calls from several threads; mutex_ guards everything
// below it. Provisioning goes to `provisioner` (for example the real one against the fake account
// service) and fails when none is set.
class FakeDriveServices final : public app::DriveServices {
public:
    using Provisioner =
        std::function<Result<config::ProvisionedBucket>(const std::string& email, const std::string& displayName)>;

    void setConnectionOutcome(Result<app::ConnectionTestResult> outcome);
    void setServerFailure(std::optional<Error> failure);
    void setProvisioner(Provisioner provisioner);
    void setPendingUploads(app::PendingUploads pending);
    // Connection tests wait here before they answer.
    DriveGate& connectionGate() { return connectionGate_; }

    std::vector<std::string> calls() const;
    std::vector<config::VelmoraConfig> testedConfigs() const;
    int runningServers() const;
    int mostServersAtOnce() const;

    [[nodiscard]] Result<app::ConnectionTestResult> testConnection(const config::VelmoraConfig& config) override;
    [[nodiscard]] Result<config::ProvisionedBucket> provisionUserBucket(const std::string& email,
                                                                        const std::string& displayName) override;
    std::shared_ptr<cache::FileCache> createFileCache() override;
    [[nodiscard]] Result<std::unique_ptr<app::RunningBridge>> startServer(
        const config::VelmoraConfig& config, std::shared_ptr<cache::FileCache> fileCache) override;

private:
    friend class FakeDriveBridge;
    void record(std::string line);
    void bridgeStopped(int serial);

    DriveGate connectionGate_;
    mutable std::mutex mutex_;
    Result<app::ConnectionTestResult> connectionOutcome_ = app::ConnectionTestResult{true, "Connected"};
    std::optional<Error> serverFailure_;
    Provisioner provisioner_;
    app::PendingUploads pending_;
    std::vector<std::string> calls_;
    std::vector<config::VelmoraConfig> tested_;
    int serials_ = 0;
    int running_ = 0;
    int mostRunning_ = 0;
};

}  // namespace velmora::test
