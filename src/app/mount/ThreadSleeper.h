#pragma once

#include <thread>

#include "app/mount/Sleeper.h"

namespace velmora::mount {

// Sleeps on the calling thread.
class ThreadSleeper final : public Sleeper {
public:
    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace velmora::mount
