/*
 * Runs posted jobs on threads that share one queue guarded by one mutex. tryPost appends a job and
 * wakes a thread, which takes the oldest and runs it with the mutex released. After the destructor
 * sets stopping_, threads leave only once the queue is empty.
 */
#include "core/http/WorkerPool.h"

#include <exception>
#include <string>

#include "core/util/Log.h"

namespace velmora::http {

WorkerPool::WorkerPool(std::size_t threads, std::size_t maxQueued) : maxQueued_(maxQueued) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        util::LockGuard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

bool WorkerPool::tryPost(std::function<void()> job) {
    {
        util::LockGuard lock(mutex_);
        // Running jobs have left jobs_ and don't count: with maxQueued_ 2, a post is refused once
        // two wait.
        if (maxQueued_ > 0 && jobs_.size() >= maxQueued_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

std::size_t WorkerPool::queued() const {
    util::LockGuard lock(mutex_);
    return jobs_.size();
}

void WorkerPool::waitIdle() {
    util::UniqueLock lock(mutex_);
    idle_.wait(lock.native(), [this]() REQUIRES(mutex_) { return jobs_.empty() && running_ == 0; });
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            util::UniqueLock lock(mutex_);
            wake_.wait(lock.native(), [this]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping and drained
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Counted under the same lock as the pop, so waitIdle() can't miss a job between queue
            // and run.
            ++running_;
        }
        // A fault in one request must not end the process.
        try {
            job();
        } catch (const std::exception& e) {
            log::error(std::string("Velmora WebDAV Server: a request failed with an exception: ") + e.what());
        } catch (...) {
            log::error("Velmora WebDAV Server: a request failed with an unknown exception");
        }
        // Frees the job's captures before running_ drops, so waitIdle() can't return while this
        // thread still holds them.
        job = nullptr;
        {
            util::LockGuard lock(mutex_);
            --running_;
            if (jobs_.empty() && running_ == 0) idle_.notify_all();
        }
    }
}

}  // namespace velmora::http
