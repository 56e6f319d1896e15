#pragma once

#include <algorithm>
#include <chrono>

#include "core/util/Clock.h"
#include "core/util/Mutex.h"

namespace velmora::test {

// A clock that stands still until the test advances it (its steady and its wall readings alike).
// A thread of the product waiting for one of its deadlines reads it again every few milliseconds
// of real time, so an advance is seen promptly without the test waking anyone.
class ManualClock final : public util::Clock {
public:
    // The wall reading starts at 2024-05-06 07:00:00 UTC, the steady one far from zero.
    ManualClock() = default;

    Steady::time_point now() const override {
        util::LockGuard lock(mutex_);
        return steady_;
    }
    Wall::time_point wallNow() const override {
        util::LockGuard lock(mutex_);
        return wall_;
    }
    std::chrono::nanoseconds realTimeUntil(Steady::time_point deadline) const override {
        return std::min<std::chrono::nanoseconds>(Clock::realTimeUntil(deadline), std::chrono::milliseconds(5));
    }

    void advance(std::chrono::nanoseconds by) {
        util::LockGuard lock(mutex_);
        steady_ += std::chrono::duration_cast<Steady::duration>(by);
        wall_ += std::chrono::duration_cast<Wall::duration>(by);
    }

private:
    mutable util::Mutex mutex_;
    Steady::time_point steady_ GUARDED_BY(mutex_) = Steady::time_point{} + std::chrono::hours(1000);
    Wall::time_point wall_ GUARDED_BY(mutex_) =
        std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + std::chrono::hours{7};
};

}  // namespace velmora::test
