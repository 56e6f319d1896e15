#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/Error.h"
#include "core/net/HttpTransport.h"
#include "core/util/Clock.h"
#include "core/util/Mutex.h"

namespace velmora::net {

// Paces upload bodies with a token bucket of bytes. Three modes:
// - unlimited: every byte goes at once;
// - limited: `bytesPerSecond` on average, in bursts of at most a quarter second's worth;
// - adaptive: full speed, except while a read for the drive is in flight (readStarted() ..
//   readEnded()): then uploads share kAdaptiveBackoffRate, so the read gets the line; full speed
//   again as soon as the last read ended.
// Reads are never paced: only bodies that go through acquire() are.
//
// Thread-safe; one limiter is shared by every upload of a drive. The clock is injected for tests.
class RateLimiter {
public:
    enum class Mode { unlimited, limited, adaptive };
    // What adaptive uploads get while a read is in flight: little, but enough to keep their
    // connections alive.
    static constexpr std::uint64_t kAdaptiveBackoffRate = 64 * 1024;

    explicit RateLimiter(std::shared_ptr<const util::Clock> clock = util::Clock::system());

    // Takes effect at once, also for uploads in flight. A rate of 0 in limited mode is 1 byte/s.
    void configure(Mode mode, std::uint64_t bytesPerSecond) EXCLUDES(mutex_);
    Mode mode() const EXCLUDES(mutex_);

    void readStarted() EXCLUDES(mutex_);
    void readEnded() EXCLUDES(mutex_);
    std::size_t readsInFlight() const EXCLUDES(mutex_);

    // The bytes per second uploads may use now; 0 when they are not limited.
    std::uint64_t currentRate() const EXCLUDES(mutex_);

    // Non-blocking: how many of `wanted` bytes may go now (then they are counted as sent), or 0
    // with `wait` set to how long until some may.
    std::size_t take(std::size_t wanted, std::chrono::nanoseconds& wait) EXCLUDES(mutex_);

    // Blocks until some of `wanted` bytes may go and returns how many (at least 1 when `wanted`
    // is). Waits in slices of at most 50 ms, so a change of mode, the end of a read or a raised
    // `cancel` (then cancelledError()) is seen promptly.
    Result<std::size_t> acquire(std::size_t wanted, const std::atomic<bool>* cancel) EXCLUDES(mutex_);

private:
    std::uint64_t rateLocked() const REQUIRES(mutex_);
    void refillLocked(std::chrono::steady_clock::time_point now) REQUIRES(mutex_);

    const std::shared_ptr<const util::Clock> clock_;
    mutable util::Mutex mutex_;
    std::condition_variable changed_;
    Mode mode_ GUARDED_BY(mutex_) = Mode::unlimited;
    std::uint64_t limit_ GUARDED_BY(mutex_) = 0;
    std::size_t reads_ GUARDED_BY(mutex_) = 0;
    double tokens_ GUARDED_BY(mutex_) = 0;
    std::chrono::steady_clock::time_point refilled_ GUARDED_BY(mutex_){};
    bool primed_ GUARDED_BY(mutex_) = false;  // tokens_ and refilled_ hold a state of a paced mode
};

// `body` as read through `pacing`: each read waits for the limiter (when there is one) and is
// counted through the progress function (when there is one); a rewind takes back what was counted.
BodySource pacedBody(BodySource body, const BodyPacing& pacing, const std::atomic<bool>* cancel);

}  // namespace velmora::net
