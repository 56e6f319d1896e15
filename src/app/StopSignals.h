#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "core/util/Mutex.h"

namespace velmora::app {

// SIGINT and SIGTERM: the signals that stop a running drive (Ctrl-C, log-out, `velmora unmount`).
sigset_t stopSignals();

// Waits for SIGINT or SIGTERM on a thread of its own and calls `onStop` there, once, for the first
// one. The signals must be blocked in every thread before this starts (pthread_sigmask with
// stopSignals() before any thread exists).
class StopSignalWatcher {
public:
    explicit StopSignalWatcher(std::function<void()> onStop);
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    bool requested() const { return requested_.load(); }

private:
    std::atomic<bool> exiting_{false};
    std::atomic<bool> requested_{false};
    std::thread thread_;
};

// Bounds the exit: once armed, the process ends (exit code 1) when the exit has not finished by
// the deadline, even if the main thread is blocked in a stop step (an unmount tool that hangs).
// Destroying the watchdog disarms it.
class ExitWatchdog {
public:
    ExitWatchdog() = default;
    ~ExitWatchdog();
    ExitWatchdog(const ExitWatchdog&) = delete;
    ExitWatchdog& operator=(const ExitWatchdog&) = delete;

    // Arms it once; later calls do nothing.
    void arm(std::chrono::steady_clock::time_point deadline);

private:
    util::Mutex mutex_;
    std::condition_variable wake_;
    bool disarmed_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace velmora::app
