#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace velmora::util {

// The time the product reads, injected so that tests can move it: steady readings for time-outs,
// lifetimes and back-off, wall readings for dates (request signing, the dates saves carry).
// Implementations are safe to call from any thread.
//
// A thread that waits for a deadline of this clock sleeps on the real clock for realTimeUntil()
// and then reads the clock again; for the real clock that is the time left, for a clock a test
// moves by hand a short slice, so its waiters notice an advance without being woken for it.
class Clock {
public:
    using Steady = std::chrono::steady_clock;
    using Wall = std::chrono::system_clock;

    virtual ~Clock() = default;
    virtual Steady::time_point now() const = 0;
    virtual Wall::time_point wallNow() const = 0;
    // How long to wait by the real clock before reading this one again, waiting for `deadline`
    // (of now()); zero once it passed.
    virtual std::chrono::nanoseconds realTimeUntil(Steady::time_point deadline) const;

    // The real clock, shared.
    static std::shared_ptr<const Clock> system();
};

}  // namespace velmora::util
