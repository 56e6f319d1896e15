#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ConfigStore.h"
#include "app/DriveServices.h"
#include "app/MainThread.h"
#include "app/PathOpener.h"
#include "app/VolumeMounter.h"
#include "core/config/VelmoraConfig.h"

namespace velmora::app {

// The drive controller: owns the live configuration, the running server (with its bucket client)
// and the disk cache, and runs the drive's start and stop sequences. Five observable values show
// where the drive is: config, isMounted, isConnecting, statusMessage and lastError.
//
// One instance per process, made by the program's entry point and handed to whoever needs it.
//
// Threads: the object belongs to the main thread (the MainThread it is given). It must be built,
// read, changed and destroyed there. startDrive(), startServer(), stopDrive() and
// testConnection() may be called from any thread: they post themselves to the main thread before
// they touch anything. Provisioning and connection tests run on background threads of their own;
// the main thread stays free meanwhile, so other calls interleave with a start at those two waits
// (the start reads `config` again after each). Mounting and unmounting block the main thread.
//
// A bucket that cannot be reached at the connection test (the network, the endpoint, a time-out)
// does not stop a start: the drive starts offline, serves and mounts what this computer has, and
// connects when the bucket answers; a refusal (a wrong key, a missing bucket) does.
//
// Starts never overlap: a start requested while another runs waits for it to end and then runs.
// A start that finds a server of an earlier start still running (one whose mount failed) stops it
// before it starts the new one, so two servers never compete for the port.
class AppState {
public:
    // Everything the controller reaches outside itself. All are borrowed and must outlive it.
    struct Collaborators {
        MainThread& mainThread;
        DriveServices& services;
        VolumeMounter& mounter;
        ConfigStore& configStore;
        PathOpener& opener;
    };

    enum class Property { config, isMounted, isConnecting, statusMessage, lastError, pendingUploads };
    // Called on the main thread after each assignment of an observable value (also when it
    // assigns an equal value), with the new value already readable. `pendingUploads`: the running
    // drive journaled a save, began or ended an upload, or a save left the journal (announcements
    // from the drive's threads, brought to the main thread; several may come as one).
    using Observer = std::function<void(Property)>;
    using ObserverId = std::uint64_t;

    // The text shown while mounting: "Mounting Velmora..." on Linux, "Mounting /Volumes/Velmora..."
    // on macOS.
    static const char* const kMountingMessage;

    // Loads the configuration, creates the disk cache and asks the mounter whether a volume of
    // an earlier run is still mounted (which then shows as mounted).
    explicit AppState(Collaborators collaborators);
    // Waits for provisioning and connection tests still running; their results are dropped. Does
    // not stop the drive: run stopDrive() first.
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Observable values.
    const config::VelmoraConfig& config() const { return config_; }
    bool isMounted() const { return isMounted_; }
    bool isConnecting() const { return isConnecting_; }
    const std::string& statusMessage() const { return statusMessage_; }
    const std::optional<std::string>& lastError() const { return lastError_; }

    // A deliberate change (a setting saved, sign-in, pairing): replaces the live configuration
    // (the caller saves it if it should last). When the server runs and a setting its bucket client
    // depends on changed (credentials, bucket, endpoint, encryption, keys), the running server
    // switches to the new settings; if it cannot, lastError says why. Refused, changing nothing and
    // with lastError saying why, when such a change comes from a configuration whose secrets could
    // not be read, or would leave encryption on without a passphrase.
    Status setConfig(config::VelmoraConfig config);
    // The stored configuration, reloaded for display: becomes the live configuration but never
    // reaches the running drive. Secrets the store could not give keep their live values.
    void showStoredConfig(config::VelmoraConfig stored);
    // The live secret access key is one the secret store could not keep, held for this run only
    // (the user chose so in the settings window); reloads of the stored configuration keep it until
    // the store has one of its own.
    void keepSecretForSession(bool kept) { secretForSession_ = kept; }
    bool secretKeptForSession() const { return secretForSession_; }
    // Why a drive with this configuration may not run: encryption on and no passphrase.
    static std::optional<std::string> missingPassphraseReason(const config::VelmoraConfig& config);

    // The cache shared with every server of this run.
    const std::shared_ptr<cache::FileCache>& fileCache() const { return fileCache_; }
    bool isServerRunning() const { return bridge_ != nullptr; }
    // The running server's port.
    std::optional<std::uint16_t> serverPort() const;
    // Uploads the running server still has to do (none without a server).
    PendingUploads pendingUploads() const;
    // The running drive's report; empty without one.
    drive::DriveReport driveReport() const;
    // How many saves the last stop left journaled for the next start (the uploads it did not wait for).
    std::uint64_t savesKeptAtStop() const { return savesKeptAtStop_; }
    // A start sequence is under way (or waiting for its turn).
    bool isStarting() const { return currentStart_.has_value(); }

    // The start sequence: provision a bucket when there is an e-mail address but no bucket, check
    // the configuration, test the connection, start the server, mount it. Never fails to its
    // caller: the outcome is in the observable values. `done` runs on the main thread when the
    // sequence has ended.
    void startDrive(std::function<void()> done = {});
    // The start sequence for a server without a volume (the command line's `serve`): provisioning
    // as above, then the server on config.localPort, without the completeness check, the
    // connection test or the mount. Success shows "Serving on port " + port.
    void startServer(std::function<void()> done = {});
    // The stop sequence: unmount, stop the server. Never fails. A start under way ends at its next
    // step without starting or mounting anything, and starts waiting for their turn are dropped
    // (their `done` runs).
    void stopDrive(std::function<void()> done = {});
    // Tests `config` with a fresh bucket client; touches no observable value. A test that could
    // not run gives (false, its error's description). `done` runs on the main thread.
    void testConnection(config::VelmoraConfig config, std::function<void(ConnectionTestResult)> done);
    // Main thread. Shows the mounted volume (or config.mountPath when none is found) in the file
    // manager.
    void openInFinder();

    // Main thread.
    ObserverId addObserver(Observer observer);
    void removeObserver(ObserverId id);

private:
    enum class StartKind { drive, serverOnly };
    struct StartRequest {
        StartKind kind;
        std::function<void()> done;
    };

    void enqueueStart(StartRequest request);
    void beginNextStart();
    void provisionStep();
    void completenessStep();
    void connectionStep();
    void serverStep();
    void mountStep();
    void finishStart();
    // "Connected to <bucket>", or "Offline: ..." while the running drive cannot reach it.
    std::string connectedMessage() const;
    // The running drive went offline or reached the bucket again: the status message follows.
    void refreshReach();
    // Ends the current start when a stop cancelled it; true when it did.
    bool endIfCancelled();

    void replaceConfig(config::VelmoraConfig config);
    void watchPendingUploads();
    void setMounted(bool value);
    void setConnecting(bool value);
    void setStatusMessage(std::string value);
    void setLastError(std::optional<std::string> value);
    void notify(Property property);

    // Runs `work` on a background thread; the continuation it returns runs on the main thread
    // (not at all once this object is gone).
    void runInBackground(std::function<std::function<void()>()> work);
    // Runs `job` on the main thread later, unless this object is gone by then.
    void postToSelf(std::function<void()> job);

    MainThread& mainThread_;
    DriveServices& services_;
    VolumeMounter& mounter_;
    ConfigStore& configStore_;
    PathOpener& opener_;

    config::VelmoraConfig config_;
    bool isMounted_ = false;
    bool isConnecting_ = false;
    std::string statusMessage_ = "Ready";
    std::optional<std::string> lastError_;
    bool secretForSession_ = false;

    std::shared_ptr<cache::FileCache> fileCache_;
    std::unique_ptr<RunningBridge> bridge_;
    std::uint64_t savesKeptAtStop_ = 0;

    std::optional<StartRequest> currentStart_;
    bool startCancelled_ = false;  // a stop came while currentStart_ ran
    // Why the bucket could not be reached at the connection test of the current start, which then
    // starts offline; and, for the running drive, that line while it is the last error.
    std::optional<std::string> offlineAtStart_;
    std::optional<std::string> offlineLine_;
    std::deque<StartRequest> waitingStarts_;

    std::map<ObserverId, Observer> observers_;
    ObserverId nextObserverId_ = 1;

    std::map<std::uint64_t, std::thread> backgroundThreads_;
    std::uint64_t nextBackgroundId_ = 1;
    // Expires when the object is destroyed; posted jobs check it before they touch the object.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace velmora::app
