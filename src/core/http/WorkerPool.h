#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
    [[nodiscard]] bool tryPost(std::function<void()> job);
    // Jobs waiting for a thread.
    std::size_t queued() const;
    // Blocks until no job is queued or running.
    void waitIdle();

private:
    void run();

    const std::size_t maxQueued_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;  // a job arrived or the pool stops
    std::condition_variable idle_;  // the last job finished
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    std::size_t running_ = 0;                 // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::vector<std::thread> threads_;
};

}  // namespace velmora::http
