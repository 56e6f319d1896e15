/*
 * Checks how the limiter shares out bandwidth in its three modes, and how a request body is paced
 * by it. A sender asks take() for bytes and gets a grant, or zero and a time to wait. The tests of
 * the rates play that sender on a manual clock through Paced; the last two read a real BodySource
 * wrapped by pacedBody(), which does the asking itself.
 */
#include "core/net/RateLimiter.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/ManualClock.h"

namespace velmora::net {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A limiter on a clock the test moves; drain() sends as a steady uploader would for `span`.
struct Paced {
    // Declared before the limiter, which is built from it: members are initialised in this order.
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    RateLimiter limiter{clock};

    // Bytes let through in `span`, asking for 64 KiB at a time and waiting as told.
    std::uint64_t drain(nanoseconds span) {
        const auto end = clock->now() + span;
        std::uint64_t sent = 0;
        // Time moves here only when a grant is zero, so the limiter must have a finite rate: an
        // unlimited one would grant 64 KiB for ever at the same instant.
        while (clock->now() < end) {
            nanoseconds wait{};
            std::size_t granted = limiter.take(64 * 1024, wait);
            sent += granted;
            // The wait is cut to what is left of the span, so the clock ends exactly at its end
            // and a following drain() starts from there.
            if (granted == 0) clock->advance(std::min(wait, duration_cast<nanoseconds>(end - clock->now())));
        }
        return sent;
    }
};

TEST(RateLimiter, LimitedLetsTheRateThroughOverTime) {
    struct Case {
        std::uint64_t rate;
        seconds span;
    };
    for (auto c : {Case{1'000'000, 20s}, Case{50'000, 30s}, Case{10'000'000, 5s}}) {
        Paced paced;
        paced.limiter.configure(RateLimiter::Mode::limited, c.rate);
        std::uint64_t sent = paced.drain(c.span);
        // The rate for the whole span, plus at most the first burst (a quarter second's worth).
        std::uint64_t expected = c.rate * static_cast<std::uint64_t>(c.span.count());
        // At 1'000'000 for 20s this accepts 19'950'000 to 20'315'536 bytes: 50 ms short at the low
        // end, the burst and one 64 KiB request over at the high end.
        EXPECT_GE(sent, expected - c.rate / 20) << c.rate;
        EXPECT_LE(sent, expected + c.rate / 4 + 64 * 1024) << c.rate;
    }
}

TEST(RateLimiter, UnlimitedNeverWaitsAndAChangeAppliesAtOnce) {
    Paced paced;
    nanoseconds wait{};
    // Nothing was configured yet, so this also pins unlimited as the default mode.
    EXPECT_EQ(paced.limiter.take(1 << 20, wait), 1u << 20);
    EXPECT_EQ(wait, 0ns);
    paced.limiter.configure(RateLimiter::Mode::limited, 100'000);
    std::uint64_t sent = paced.drain(10s);
    EXPECT_LE(sent, 100'000u * 10 + 25'000 + 5'000);
    paced.limiter.configure(RateLimiter::Mode::unlimited, 100'000);
    EXPECT_EQ(paced.limiter.take(1 << 20, wait), 1u << 20);
}

TEST(RateLimiter, AdaptiveBacksOffWhileAReadIsInFlightAndRecoversAfter) {
    Paced paced;
    paced.limiter.configure(RateLimiter::Mode::adaptive, 1'000'000);
    nanoseconds wait{};
    EXPECT_EQ(paced.limiter.take(1 << 20, wait), 1u << 20);  // no read: full speed
    // Zero stands for no limit, not for a standstill; the configured 1'000'000 is not applied in
    // adaptive mode.
    EXPECT_EQ(paced.limiter.currentRate(), 0u);

    paced.limiter.readStarted();
    // Reads are counted, not flagged: with two open, ending one must not bring full speed back.
    paced.limiter.readStarted();
    EXPECT_EQ(paced.limiter.currentRate(), RateLimiter::kAdaptiveBackoffRate);
    std::uint64_t duringReads = paced.drain(10s);
    EXPECT_LE(duringReads, RateLimiter::kAdaptiveBackoffRate * 10 + RateLimiter::kAdaptiveBackoffRate / 4 + 64 * 1024);
    EXPECT_GE(duringReads, RateLimiter::kAdaptiveBackoffRate * 9);  // backed off, never stopped

    paced.limiter.readEnded();  // one read still in flight
    EXPECT_EQ(paced.limiter.currentRate(), RateLimiter::kAdaptiveBackoffRate);
    paced.limiter.readEnded();
    EXPECT_EQ(paced.limiter.currentRate(), 0u);
    // The clock has not moved since the last read ended, so the recovery is immediate.
    EXPECT_EQ(paced.limiter.take(1 << 20, wait), 1u << 20);
    EXPECT_EQ(paced.limiter.readsInFlight(), 0u);
}

TEST(RateLimiter, LimitedIgnoresReads) {
    Paced paced;
    paced.limiter.configure(RateLimiter::Mode::limited, 2'000'000);
    paced.limiter.readStarted();
    EXPECT_EQ(paced.limiter.currentRate(), 2'000'000u);
}

TEST(RateLimiter, APacedBodyCountsWhatWasReadAndTakesItBackOnARewind) {
    std::vector<std::uint8_t> bytes(100'000, 7);
    std::int64_t counted = 0;
    BodyPacing pacing{std::make_shared<RateLimiter>(), [&](std::int64_t n) { counted += n; }};
    pacing.limiter->configure(RateLimiter::Mode::limited, 1'000'000'000);  // paced, but never waits long
    auto body = pacedBody(BodySource::fromMemory(bytes), pacing, nullptr);
    // Larger than the whole body, so a short first read can come only from the pacing.
    std::vector<std::uint8_t> buffer(1 << 20);
    auto first = body.read(buffer.data(), buffer.size());
    ASSERT_TRUE(first.ok());
    EXPECT_LE(first.value(), 64u * 1024);  // one grain at a time
    EXPECT_EQ(counted, static_cast<std::int64_t>(first.value()));
    ASSERT_TRUE(body.rewind().ok());
    // The rewind reports the bytes already counted as a negative number; otherwise the second pass
    // would end above 100'000.
    EXPECT_EQ(counted, 0);
    std::size_t total = 0;
    for (;;) {
        auto got = body.read(buffer.data(), buffer.size());
        ASSERT_TRUE(got.ok());
        if (got.value() == 0) break;
        total += got.value();
    }
    EXPECT_EQ(total, bytes.size());
    EXPECT_EQ(counted, static_cast<std::int64_t>(bytes.size()));
}

TEST(RateLimiter, AWaitingBodyGivesUpWhenCancelled) {
    std::vector<std::uint8_t> bytes(10'000, 1);
    BodyPacing pacing{std::make_shared<RateLimiter>(), {}};
    pacing.limiter->configure(RateLimiter::Mode::limited, 1);  // one byte a second: waits
    // Set before the first read, so no second thread is needed. The body gets a pointer to it, so
    // it must outlive the body.
    std::atomic<bool> cancel{true};
    auto body = pacedBody(BodySource::fromMemory(bytes), pacing, &cancel);
    std::vector<std::uint8_t> buffer(4096);
    (void)body.read(buffer.data(), buffer.size());  // the first burst may go
    // Even a full first read of 4096 leaves 5904 bytes, so this one is not at the end of the body
    // and has to ask for more.
    auto refused = body.read(buffer.data(), buffer.size());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), cancelledError());
}

}  // namespace
}  // namespace velmora::net
