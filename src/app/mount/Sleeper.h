#pragma once

#include <chrono>

namespace velmora::mount {

// The waits between mount checks, behind an interface so tests need not really wait.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

}  // namespace velmora::mount
