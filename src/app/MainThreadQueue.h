#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>

#include "app/MainThread.h"
#include "core/util/Mutex.h"

namespace velmora::app {

// A MainThread for programs without an event loop (the command line, tests): posted jobs wait in
// a queue until the owning thread runs them with runUntil() or runFor().
//
// Threads: post() from any thread; the run functions only from the one thread that owns the
// queue.
class MainThreadQueue final : public MainThread {
public:
    using Clock = std::chrono::steady_clock;

    MainThreadQueue() = default;
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    void post(std::function<void()> job) override EXCLUDES(mutex_);

    // Runs jobs until `done()` is true (checked before each job and after each wake-up) or
    // `deadline` passes. True when `done()` became true.
    bool runUntil(const std::function<bool()>& done, Clock::time_point deadline) EXCLUDES(mutex_);
    // Runs jobs as they come for `duration`, then returns.
    void runFor(Clock::duration duration) EXCLUDES(mutex_);
    // Runs the jobs queued right now (and those they post) until the queue is empty.
    void runPending() EXCLUDES(mutex_);

    // Drops queued jobs and every later post(); the owner calls this before it goes away.
    void close() EXCLUDES(mutex_);

private:
    // Runs the first queued job, if any, with the lock released.
    bool runOne(util::UniqueLock& lock) REQUIRES(mutex_);

    util::Mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace velmora::app
