/*
 * Paces uploads with a token bucket that is refilled from elapsed time whenever it is used, so no
 * timer or thread is needed. A paced body asks acquire() for permission before each read;
 * acquire() retries take() and sleeps in between until enough tokens have gathered. Mode changes
 * and reads starting or ending alter the rate under the same mutex, and each settles the bucket at
 * the old rate first.
 */
#include "core/net/RateLimiter.h"

#include <algorithm>

namespace velmora::net {
namespace {

using namespace std::chrono;

// Nothing signals `changed_` when a cancel flag is raised, so this bound decides how soon a
// waiting upload notices it.
constexpr auto kLongestSlice = milliseconds(50);

// The most a paced body reads at once: a twentieth of a second's worth, within 1 KiB .. 64 KiB,
// so the pace stays even.
std::size_t grainFor(std::uint64_t rate) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 20, 1024, 64 * 1024));
}

// The largest burst: a quarter second's worth, at least one grain.
double burstFor(std::uint64_t rate) {
    // take() waits for up to one grain, so a smaller cap would make that wait endless. At 1 byte/s
    // a quarter second is 0 bytes, but the burst is still 1024.
    return static_cast<double>(std::max<std::uint64_t>(rate / 4, grainFor(rate)));
}

}  // namespace

RateLimiter::RateLimiter(std::shared_ptr<const util::Clock> clock)
    : clock_(clock ? std::move(clock) : util::Clock::system()) {}

void RateLimiter::configure(Mode mode, std::uint64_t bytesPerSecond) {
    {
        util::LockGuard lock(mutex_);
        // Must come before the mode and limit change, so that the time already passed is credited
        // at the old rate.
        refillLocked(clock_->now());
        mode_ = mode;
        limit_ = std::max<std::uint64_t>(bytesPerSecond, 1);
        // Tokens saved up at a faster rate must not go out as an oversized burst at the new one.
        if (std::uint64_t rate = rateLocked(); rate > 0) tokens_ = std::min(tokens_, burstFor(rate));
    }
    changed_.notify_all();
}

RateLimiter::Mode RateLimiter::mode() const {
    util::LockGuard lock(mutex_);
    return mode_;
}

void RateLimiter::readStarted() {
    util::LockGuard lock(mutex_);
    // In adaptive mode with no read in flight this marks the bucket unprimed, so the first paced
    // take() starts from a full burst.
    refillLocked(clock_->now());
    ++reads_;
    if (std::uint64_t rate = rateLocked(); rate > 0) tokens_ = std::min(tokens_, burstFor(rate));
}

void RateLimiter::readEnded() {
    {
        util::LockGuard lock(mutex_);
        refillLocked(clock_->now());
        if (reads_ > 0) --reads_;
    }
    // Wakes uploads that wait at the reduced rate; after the last read they find no limit and go
    // on at once.
    changed_.notify_all();
}

std::size_t RateLimiter::readsInFlight() const {
    util::LockGuard lock(mutex_);
    return reads_;
}

std::uint64_t RateLimiter::currentRate() const {
    util::LockGuard lock(mutex_);
    return rateLocked();
}

std::uint64_t RateLimiter::rateLocked() const {
    switch (mode_) {
        case Mode::limited:
            return limit_;
        case Mode::adaptive:
            return reads_ > 0 ? kAdaptiveBackoffRate : 0;
        case Mode::unlimited:
            break;
    }
    return 0;
}

void RateLimiter::refillLocked(steady_clock::time_point now) {
    std::uint64_t rate = rateLocked();
    if (rate == 0) {
        primed_ = false;  // unpaced: the next paced spell starts with a full bucket
        return;
    }
    if (!primed_) {
        primed_ = true;
        tokens_ = burstFor(rate);
        refilled_ = now;
        return;
    }
    if (now > refilled_) {
        double elapsed = duration<double>(now - refilled_).count();
        tokens_ = std::min(burstFor(rate), tokens_ + elapsed * static_cast<double>(rate));
        refilled_ = now;
    }
}

std::size_t RateLimiter::take(std::size_t wanted, nanoseconds& wait) {
    wait = nanoseconds(0);
    if (wanted == 0) return 0;
    util::LockGuard lock(mutex_);
    refillLocked(clock_->now());
    std::uint64_t rate = rateLocked();
    if (rate == 0) return wanted;
    // Waits for a whole grain (or all of a smaller request), not for every single byte.
    double need = static_cast<double>(std::min(wanted, grainFor(rate)));
    if (tokens_ >= need) {
        auto granted = static_cast<std::size_t>(std::min(static_cast<double>(wanted), tokens_));
        // One grant never exceeds a grain, even with a full bucket, which leaves tokens for other
        // uploads sharing the limiter.
        granted = std::min(granted, grainFor(rate));
        tokens_ -= static_cast<double>(granted);
        return granted;
    }
    // At 65536 bytes/s the grain is 3276; with 276 tokens left, a request for 10000 bytes waits
    // for 3000 more, about 46 ms.
    wait = duration_cast<nanoseconds>(duration<double>((need - tokens_) / static_cast<double>(rate)));
    wait = std::max(wait, nanoseconds(1));
    return 0;
}

Result<std::size_t> RateLimiter::acquire(std::size_t wanted, const std::atomic<bool>* cancel) {
    for (;;) {
        if (cancel && cancel->load()) return cancelledError();
        nanoseconds wait{};
        std::size_t granted = take(wanted, wait);
        if (granted > 0 || wanted == 0) return granted;
        // take() has released the mutex by now, so a notification can slip in before this wait
        // begins. The slice limit keeps that delay short, and the loop asks again after any
        // wake-up.
        util::UniqueLock lock(mutex_);
        changed_.wait_for(lock.native(), std::min<nanoseconds>(wait, kLongestSlice));
    }
}

BodySource pacedBody(BodySource body, const BodyPacing& pacing, const std::atomic<bool>* cancel) {
    if (!pacing.limiter && !pacing.progress) return body;
    // Shared by both functions so that a rewind knows what was reported: after reads of 3000 and
    // 2000 bytes it reports -5000.
    auto counted = std::make_shared<std::int64_t>(0);
    BodySource paced;
    paced.size = body.size;
    paced.read = [read = std::move(body.read), pacing, cancel, counted](std::uint8_t* buffer,
                                                                        std::size_t capacity) -> Result<std::size_t> {
        std::size_t allowed = capacity;
        if (pacing.limiter && capacity > 0) {
            auto granted = pacing.limiter->acquire(capacity, cancel);
            if (!granted.ok()) return granted.error();
            allowed = granted.value();
        }
        auto got = read(buffer, allowed);
        if (got.ok() && got.value() > 0 && pacing.progress) {
            *counted += static_cast<std::int64_t>(got.value());
            pacing.progress(static_cast<std::int64_t>(got.value()));
        }
        return got;
    };
    // A body that cannot start over stays that way, so the transport can still tell.
    if (body.rewind) {
        paced.rewind = [rewind = std::move(body.rewind), pacing, counted]() -> Status {
            if (pacing.progress && *counted > 0) pacing.progress(-*counted);
            *counted = 0;
            return rewind();
        };
    }
    return paced;
}

}  // namespace velmora::net
