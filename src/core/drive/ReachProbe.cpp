/*
 * Polls on one thread that sleeps out the interval under the lock but runs the callbacks with it
 * released, so stop() can raise its flags meanwhile.
 */
#include "core/drive/ReachProbe.h"

#include <utility>

namespace velmora::drive {

ReachProbe::ReachProbe(std::chrono::milliseconds interval, std::function<bool()> offline, Ask ask,
                       std::function<void()> back)
    : interval_(interval), offline_(std::move(offline)), ask_(std::move(ask)), back_(std::move(back)) {}

ReachProbe::~ReachProbe() { stop(); }

void ReachProbe::start() {
    // An interval of zero or less leaves the probe off.
    if (thread_.joinable() || interval_.count() <= 0) return;
    {
        util::LockGuard lock(mutex_);
        // Left set by an earlier stop(), this would end the new thread at once.
        stopping_ = false;
    }
    cancel_ = false;
    thread_ = std::thread([this] { run(); });
}

void ReachProbe::stop() {
    {
        util::LockGuard lock(mutex_);
        stopping_ = true;
    }
    cancel_ = true;
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ReachProbe::run() {
    util::UniqueLock lock(mutex_);
    while (!stopping_) {
        // A spurious wake-up only brings the next poll forward.
        wake_.wait_for(lock.native(), interval_);
        if (stopping_) return;
        lock.unlock();
        // A cancel seen after the ask suppresses back_, even when the bucket answered.
        if (offline_() && ask_(cancel_) && !cancel_) back_();
        lock.lock();
    }
}

}  // namespace velmora::drive
