#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "app/MainThread.h"

namespace velmora::app {

// A MainThread for programs without an event loop (the command line, tests): posted jobs wait in
// a queue until the owning thread runs them with runUntil() or runFor().
//
// Threads: post() from any thread; the run functions only from the one thread that owns the
// queue. mutex_ guards jobs_ and closed_.
class MainThreadQueue final : public MainThread {
public:
    using Clock = std::chrono::steady_clock;

    MainThreadQueue() = default;
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    void post(std::function<void()> job) override;

    // Runs jobs until `done()` is true (checked before each job and after each wake-up) or
    // `deadline` passes. True when `done()` became true.
    bool runUntil(const std::function<bool()>& done, Clock::time_point deadline);
    // Runs jobs as they come for `duration`, then returns.
    void runFor(Clock::duration duration);
    // Runs the jobs queued right now (and those they post) until the queue is empty.
    void runPending();

    // Drops queued jobs and every later post(); the owner calls this before it goes away.
    void close();

private:
    bool runOne(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool closed_ = false;                     // guarded by mutex_
};

}  // namespace velmora::app
