/*
 * Runs posted jobs on a fixed set of threads: post queues a job and wakes one thread, run takes
 * the oldest job and executes it without the lock, and waitIdle watches the queue and running_
 * together.
 */
#include "core/vfs/WorkerPool.h"

namespace velmora::vfs {

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping and drained
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Counted under the same lock as the pop; otherwise waitIdle could see an empty queue
            // and nothing running while this job is still to be executed.
            ++running_;
        }
        job();
        // Destroys what the job captured before running_ drops, so waitIdle does not return while
        // captures are still held here.
        job = nullptr;
        {
            std::lock_guard lock(mutex_);
            --running_;
            if (jobs_.empty() && running_ == 0) idle_.notify_all();
        }
    }
}

}  // namespace velmora::vfs
