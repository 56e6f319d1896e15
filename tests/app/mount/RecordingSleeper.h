#pragma once

#include <chrono>
#include <vector>

#include "app/mount/Sleeper.h"

namespace velmora::test {

// Records each wait instead of sleeping.
class RecordingSleeper final : public mount::Sleeper {
public:
    void sleepFor(std::chrono::milliseconds duration) override { waits.push_back(duration.count()); }
    std::vector<long long> waits;
};

}  // namespace velmora::test
