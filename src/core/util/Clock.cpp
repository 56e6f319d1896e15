#include "core/util/Clock.h"

#include <algorithm>

namespace velmora::util {
namespace {

class SystemClock final : public Clock {
public:
    Steady::time_point now() const override { return Steady::now(); }
    Wall::time_point wallNow() const override { return Wall::now(); }
};

class FunctionClock final : public Clock {
public:
    explicit FunctionClock(std::function<Steady::time_point()> now) : now_(std::move(now)) {}
    Steady::time_point now() const override { return now_(); }
    Wall::time_point wallNow() const override { return Wall::now(); }

private:
    std::function<Steady::time_point()> now_;
};

}  // namespace

std::chrono::nanoseconds Clock::realTimeUntil(Steady::time_point deadline) const {
    return std::max<std::chrono::nanoseconds>(deadline - now(), std::chrono::nanoseconds(0));
}

std::shared_ptr<const Clock> Clock::system() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<const Clock> Clock::steadyFrom(std::function<Steady::time_point()> steadyNow) {
    if (!steadyNow) return system();
    return std::make_shared<FunctionClock>(std::move(steadyNow));
}

}  // namespace velmora::util
