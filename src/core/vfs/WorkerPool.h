#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::vfs {

// A fixed set of threads that run jobs in arrival order. Jobs may block (on the bucket, the disk or
// a slow client); the pool is sized for that. The destructor runs every queued job to its end and
// joins the threads. Thread-safe.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> job);
    // Blocks until no job is queued or running.
    void waitIdle();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;  // a job arrived or the pool stops
    std::condition_variable idle_;  // the last job finished
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    std::size_t running_ = 0;                 // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::vector<std::thread> threads_;
};

}  // namespace velmora::vfs
