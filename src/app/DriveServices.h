#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/config/VelmoraConfig.h"
#include "core/drive/DriveState.h"

namespace velmora::cache {
class FileCache;
}

namespace velmora::app {

// Outcome of a bucket connection test that ran to its end: `success` false carries the
// explanation to show in `message`, one line. `unreachable`: the bucket could not be reached at
// all (the network, the endpoint's host, a time-out, the service's 5xx), as opposed to a refusal
// of these settings.
struct ConnectionTestResult {
    bool success = false;
    std::string message;
    bool unreachable = false;
    friend bool operator==(const ConnectionTestResult&, const ConnectionTestResult&) = default;
};

// One save being sent to the bucket now.
struct UploadInProgress {
    std::string key;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    friend bool operator==(const UploadInProgress&, const UploadInProgress&) = default;
};

// Saved files that have not reached the bucket yet.
struct PendingUploads {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;      // of every pending save
    std::uint64_t bytesDone = 0;  // of those, already sent by uploads in flight
    std::vector<UploadInProgress> uploading;  // the uploads in flight, oldest first
    std::uint64_t deletes = 0;  // files deleted here that the bucket still holds (carried out soon)
    // Nothing waits for the bucket.
    bool none() const { return count == 0 && deletes == 0; }
    friend bool operator==(const PendingUploads&, const PendingUploads&) = default;
};

// A local WebDAV server started by DriveServices::startServer, with the bucket client it serves.
// Owned by the drive controller on its main thread; pendingUploads() may also be called from any
// thread. Destroying a bridge that was not stopped stops it.
class RunningBridge {
public:
    virtual ~RunningBridge() = default;

    // Stops accepting connections; requests already accepted finish. Uploads still pending are
    // kept for the next start, never dropped. Idempotent; never fails.
    virtual void stop() = 0;
    // The port the server listens on (the configured one; the picked one when that was 0).
    virtual std::uint16_t port() const = 0;
    virtual PendingUploads pendingUploads() const = 0;
    // What the drive has to say about itself (offline, conflict copies, saves for other buckets).
    virtual drive::DriveReport report() const { return {}; }
    // The configuration changed while the server runs: from now on requests use a bucket client
    // built from `config` (credentials, bucket, endpoint, encryption); requests in flight finish
    // on the old one. Another bucket (endpoint or name) gets a drive of its own on the same port,
    // so nothing of the old bucket is served or uploaded to the new one. The port is not changed.
    [[nodiscard]] virtual Status updateConfiguration(const config::VelmoraConfig& config) = 0;
    // How fast saves go up (config.uploadSpeed and config.uploadRateLimit), from now on, uploads
    // in flight included.
    virtual void setUploadSpeed(const config::VelmoraConfig&) {}
    // `observer` is called from any thread, without locks held, whenever pendingUploads() may have
    // changed its count or its uploads in flight (not for every byte sent), and when the drive goes
    // offline or reaches the bucket again (report().offline). Empty: nobody.
    virtual void setPendingObserver(std::function<void()>) {}
    // The bucket could not be reached when the drive started (`line` says why): report() says
    // offline from now until the bucket answers, which the drive keeps asking.
    virtual void noteOffline(const std::string&) {}
    // The drive state this server serves, for a file system of our own: asked per request (another
    // bucket gets a drive of its own), nothing once stopped. Empty: a server without one.
    virtual std::function<std::shared_ptr<drive::DriveState>()> driveSource() const { return {}; }
};

// The outside effects of the drive controller's sequences: the account service, the bucket and
// the server. The blocking calls marked "any thread" run on background threads of the controller
// (possibly several at once); the others on its main thread.
class DriveServices {
public:
    virtual ~DriveServices() = default;

    // Any thread. Builds a fresh bucket client from `config` and tests the connection. A failed
    // request is a result with the one-line text of the upload path (upload::describeFailure); an
    // error here is a test that could not run, its description shown as it stands.
    [[nodiscard]] virtual Result<ConnectionTestResult> testConnection(const config::VelmoraConfig& config) = 0;

    // Any thread. Asks the account service for the user's bucket.
    [[nodiscard]] virtual Result<config::ProvisionedBucket> provisionUserBucket(const std::string& email,
                                                                                const std::string& displayName) = 0;

    // Main thread, once, when the controller is built: the file cache for the whole run (may be
    // null for services that need none). The controller sets its limit from the configuration.
    virtual std::shared_ptr<cache::FileCache> createFileCache() = 0;

    // Main thread. Starts a server on config.localPort for the bucket of `config`, sharing
    // `fileCache`. The error's description explains why it could not listen.
    [[nodiscard]] virtual Result<std::unique_ptr<RunningBridge>> startServer(
        const config::VelmoraConfig& config, std::shared_ptr<cache::FileCache> fileCache) = 0;
};

}  // namespace velmora::app
