/*
 * Turns SIGINT and SIGTERM into a callback on a watcher thread, and ends the process when an armed
 * deadline passes first. Both signals must be blocked in the other threads too, or sigwait() may
 * not get them. Both destructors join their threads, so the watcher's waits for a running onStop
 * to return.
 */
#include "app/StopSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace velmora::app {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop) {
    thread_ = std::thread([this, onStop = std::move(onStop)] {
        sigset_t set = stopSignals();
        int signal = 0;
        ::sigwait(&set, &signal);
        if (exiting_.load()) return;
        requested_.store(true);
        onStop();
    });
}

StopSignalWatcher::~StopSignalWatcher() {
    // Set before the wake-up signal, so the woken thread returns without calling onStop.
    exiting_.store(true);
    // Wakes our own sigwait (the signal is blocked everywhere, so only that thread takes it).
    if (!requested_.load()) ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

ExitWatchdog::~ExitWatchdog() {
    {
        // Changing the flag under the mutex keeps the wake-up from falling between the thread's
        // check and its wait.
        util::LockGuard lock(mutex_);
        disarmed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ExitWatchdog::arm(std::chrono::steady_clock::time_point deadline) {
    // A second call does nothing; the first deadline stands.
    if (thread_.joinable()) return;
    thread_ = std::thread([this, deadline] {
        util::UniqueLock lock(mutex_);
        if (wake_.wait_until(lock.native(), deadline, [this]() REQUIRES(mutex_) { return disarmed_; })) return;
        // _exit() does not flush stdio buffers, so stdout is flushed by hand.
        std::fflush(stdout);
        std::fputs("velmora: the stop did not finish within 2 seconds; exiting without it (saves not uploaded yet are "
                   "kept and continue at the next start)\n",
                   stderr);
        ::_exit(1);
    });
}

}  // namespace velmora::app
