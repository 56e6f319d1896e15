#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/Error.h"
#include "core/util/Mutex.h"

namespace velmora {

// Runs a consumer over buffers on a thread of its own, so a producer (a network transfer) keeps
// going while the consumer writes them out. At most `depth` buffers wait; push() blocks beyond
// that, so memory stays bounded. The first consumer error stops the consumer; push() and finish()
// report it from then on. The thread starts with the first push(); work that never needs one
// (a single small buffer) is done by finish() on the caller's thread.
//
// One producer thread at a time.
class WriteBehind {
public:
    using Consumer = std::function<Status(const std::vector<std::uint8_t>& buffer)>;

    WriteBehind(Consumer consumer, std::size_t depth);
    ~WriteBehind();  // finishes: waits for the queued buffers
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Queues `buffer` and gives back an empty one (a used buffer's memory when there is one).
    [[nodiscard]] Status push(std::vector<std::uint8_t>& buffer) EXCLUDES(mutex_);
    // Consumes `last` (when not empty) after everything queued, waits for the thread and returns
    // the first error. Later calls return that result again.
    [[nodiscard]] Status finish(std::vector<std::uint8_t>& last) EXCLUDES(mutex_);

private:
    void run() EXCLUDES(mutex_);

    Consumer consumer_;
    std::size_t depth_;
    util::Mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queue_ GUARDED_BY(mutex_);
    std::vector<std::vector<std::uint8_t>> spare_ GUARDED_BY(mutex_);
    std::optional<Error> error_ GUARDED_BY(mutex_);
    bool closing_ GUARDED_BY(mutex_) = false;
    std::thread thread_;  // started and joined by the producer
};

}  // namespace velmora
