#pragma once

#include <chrono>
#include <memory>

namespace velmora::r2 {

// The wall clock that request signing reads; injected so tests can fix the instant.
// Implementations must be safe to call from any thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;

    // The real clock, shared.
    static std::shared_ptr<Clock> system();
};

}  // namespace velmora::r2
