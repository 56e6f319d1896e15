/*
 * Serves the system's wall time through one shared clock object, built on the first request and
 * handed out again after that.
 */
#include "core/r2/Clock.h"

namespace velmora::r2 {
namespace {
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

std::shared_ptr<Clock> Clock::system() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace velmora::r2
