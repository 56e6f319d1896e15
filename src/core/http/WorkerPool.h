#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "core/util/Mutex.h"

namespace velmora::http {

// A fixed set of threads that run jobs in arrival order, with a bounded queue of jobs waiting
// for a thread. Jobs may block (on the bucket or the disk); the pool is sized for that. A job
// that throws is logged and the thread goes on with the next one. The destructor runs every
// queued job to its end and joins the threads. Thread-safe.
class WorkerPool {
public:
    // `maxQueued` jobs may wait beyond those running; 0 means no bound.
    explicit WorkerPool(std::size_t threads, std::size_t maxQueued = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`, unless `maxQueued` jobs are waiting already: then returns false and drops it.
    [[nodiscard]] bool tryPost(std::function<void()> job) EXCLUDES(mutex_);
    // Jobs waiting for a thread.
    std::size_t queued() const EXCLUDES(mutex_);
    // Blocks until no job is queued or running.
    void waitIdle() EXCLUDES(mutex_);

private:
    void run() EXCLUDES(mutex_);

    const std::size_t maxQueued_;
    mutable util::Mutex mutex_;
    std::condition_variable wake_;  // a job arrived or the pool stops
    std::condition_variable idle_;  // the last job finished
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
    std::size_t running_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_;
};

}  // namespace velmora::http
