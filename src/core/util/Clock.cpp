/*
 * Supplies the real clock and the default wait for a deadline, which is measured by the clock's
 * own now() and is never negative.
 */
#include "core/util/Clock.h"

#include <algorithm>

namespace velmora::util {
namespace {

class SystemClock final : public Clock {
public:
    Steady::time_point now() const override { return Steady::now(); }
    Wall::time_point wallNow() const override { return Wall::now(); }
};

}  // namespace

std::chrono::nanoseconds Clock::realTimeUntil(Steady::time_point deadline) const {
    // A deadline 5 ms in the past gives -5 ms, which is raised to 0.
    return std::max<std::chrono::nanoseconds>(deadline - now(), std::chrono::nanoseconds(0));
}

std::shared_ptr<const Clock> Clock::system() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace velmora::util
