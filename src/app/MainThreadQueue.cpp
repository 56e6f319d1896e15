/*
 * Queues jobs from any thread and runs them on the owner's. The mutex guards only the queue and
 * its closed flag; jobs and done() run with it released, so they may call post() themselves.
 */
#include "app/MainThreadQueue.h"

#include <utility>

namespace velmora::app {

void MainThreadQueue::post(std::function<void()> job) {
    {
        util::LockGuard lock(mutex_);
        if (closed_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

bool MainThreadQueue::runOne(util::UniqueLock& lock) {
    if (jobs_.empty()) return false;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // The job has left the queue by now, so others can post while it runs. The lock is taken again
    // on return, as the callers' loops expect.
    util::Unlocked unlocked(lock, mutex_);
    job();
    return true;
}

bool MainThreadQueue::runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    util::UniqueLock lock(mutex_);
    while (true) {
        lock.unlock();
        bool finished = done();
        lock.lock();
        if (finished) return true;
        // A job that has started is not cut short, so this can return after the deadline.
        if (Clock::now() >= deadline) return false;
        if (runOne(lock)) continue;
        wake_.wait_until(lock.native(), deadline, [this]() REQUIRES(mutex_) { return !jobs_.empty(); });
    }
}

void MainThreadQueue::runFor(Clock::duration duration) {
    runUntil([] { return false; }, Clock::now() + duration);
}

void MainThreadQueue::runPending() {
    util::UniqueLock lock(mutex_);
    while (runOne(lock)) {
    }
}

void MainThreadQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        util::LockGuard lock(mutex_);
        closed_ = true;
        dropped.swap(jobs_);
    }
    // The dropped jobs are destroyed here, outside the lock: their captures may post.
}

}  // namespace velmora::app
