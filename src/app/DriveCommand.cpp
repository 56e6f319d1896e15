#include "app/DriveCommand.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/AppState.h"
#include "app/ConfigStore.h"
#include "app/DefaultDriveServices.h"
#include "app/InstanceLock.h"
#include "app/MainThreadQueue.h"
#include "app/StatusPublisher.h"
#include "app/StopSignals.h"
#include "app/SystemPathOpener.h"
#include "app/SystemVolumeMounter.h"
#include "app/process/PosixProcessRunner.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Added to kUploadGrace for the deadline: 1000 ms + 2000 ms gives 3000 ms from the beginning of
// the stop.
constexpr auto kStopBound = 2000ms;

// `serve` has no volume: nothing to find, mount or remove.
class NoVolumeMounter final : public VolumeMounter {
public:
    [[nodiscard]] Status mount(const VolumeTarget&) override {
        return Error{"VelmoraMount", 1, "serve does not mount a volume"};
    }
    // With nothing mounted, the volume is already gone, so removing it succeeds.
    [[nodiscard]] Status unmount(const std::filesystem::path&) override { return Status::success(); }
    std::optional<std::filesystem::path> getMountedVolumePath() override { return std::nullopt; }
};

}  // namespace

int runDriveCommand(const DriveCommandOptions& options) {
    // Before any thread exists, so every thread inherits the mask and only sigwait sees them.
    sigset_t signals = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto lock = InstanceLock::acquireForDrive();
    if (!lock.ok()) {
        std::cerr << "velmora: " << lock.error().description;
        if (lock.error().code == InstanceLock::kHeld) std::cerr << "; stop it with `velmora unmount` first";
        std::cerr << "\n";
        return 1;
    }

    MainThreadQueue mainThread;
    ExitWatchdog watchdog;
    DefaultDriveServices services({.allowOtherUsers = options.allowOtherUsers});
    SystemVolumeMounter systemMounter;
    NoVolumeMounter noMounter;
    VolumeMounter& mounter = options.mount ? static_cast<VolumeMounter&>(systemMounter) : noMounter;
    process::PosixProcessRunner runner;
    SystemPathOpener opener(runner);
    SystemConfigStore configStore;
    AppState app({mainThread, services, mounter, configStore, opener});

    StatusPublisher publisher(app);

    StopSignalWatcher stopSignal([&mainThread] { mainThread.post([] {}); });  // wakes the main loop

    if (options.port) {
        config::VelmoraConfig runConfig = app.config();
        runConfig.localPort = *options.port;
        (void)app.setConfig(runConfig);
    }

    bool started = false;
    auto onStarted = [&] { started = true; };
    if (options.mount) {
        app.startDrive(onStarted);
    } else {
        app.startServer(onStarted);
    }
    while (!mainThread.runUntil([&] { return started || stopSignal.requested(); }, Clock::now() + 1h)) {
    }

    int exitCode = 0;
    if (started) {
        bool running = options.mount ? app.isMounted() : app.isServerRunning();
        if (!running) {
            std::cerr << "velmora: " << app.statusMessage();
            if (app.lastError()) std::cerr << ": " << *app.lastError();
            std::cerr << "\n";
            exitCode = 1;
        } else {
            // Said once the server runs, so a start that fails says only why it failed.
            if (!options.mount && !app.config().isConfigured()) {
                std::cerr << "velmora: the configuration is incomplete (see `velmora config show`); serving without "
                             "a bucket\n";
            }
            if (options.mount) {
                auto volumePath = systemMounter.getMountedVolumePath();
                publisher.setVolumePath(volumePath);
                std::cout << app.statusMessage() << "\nMounted at "
                          << (volumePath ? volumePath->string() : app.config().mountPath) << std::endl;
            }
            // Changes of the pending uploads are published as they come (at a bounded rate); the
            // bytes of uploads in flight once a second.
            while (!stopSignal.requested()) {
                mainThread.runUntil([&] { return stopSignal.requested() || publisher.behind(); }, Clock::now() + 1s);
                if (publisher.behind()) mainThread.runUntil([&] { return stopSignal.requested(); }, publisher.nextWrite());
                publisher.refresh();
            }
        }
    }

    // The stop sequence, bounded like an application's exit: uploads in flight get their grace to
    // finish, the rest of the stop 2 seconds more.
    auto deadline = Clock::now() + DefaultDriveServices::kUploadGrace + kStopBound;
    watchdog.arm(deadline);
    bool stopped = false;
    app.stopDrive([&] { stopped = true; });
    if (!mainThread.runUntil([&] { return stopped; }, deadline)) {
        std::fflush(stdout);
        std::cerr << "velmora: the stop did not finish within 2 seconds; exiting without it (saves not uploaded "
                     "yet are kept and continue at the next start)\n";
        ::_exit(1);
    }
    // Saves left in the journal are a normal outcome: they are safe on this computer.
    if (std::uint64_t kept = app.savesKeptAtStop(); kept > 0) {
        std::cout << "Stopped. " << kept << (kept == 1 ? " save is" : " saves are")
                  << " kept on this computer and will upload at the next start." << std::endl;
    }
    mainThread.close();
    return exitCode;
}

}  // namespace velmora::app
