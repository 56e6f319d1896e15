/*
 * Runs WriteBehind with small in-memory consumers to check order, threading and error reporting.
 * Buffers go in through push, and finish takes the last one. The variables a consumer captured by
 * reference are compared only after finish has returned.
 */
#include "core/util/WriteBehind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmora {
namespace {

std::vector<std::uint8_t> filled(std::uint8_t value, std::size_t size) { return std::vector<std::uint8_t>(size, value); }

TEST(WriteBehind, ConsumesEverythingInOrderWithABoundedQueue) {
    std::vector<std::uint8_t> seen;
    std::atomic<std::size_t> consumed{0};
    std::thread::id consumer;
    WriteBehind writer(
        [&](const std::vector<std::uint8_t>& buffer) -> Status {
            consumer = std::this_thread::get_id();
            seen.insert(seen.end(), buffer.begin(), buffer.end());
            ++consumed;
            return Status::success();
        },
        2);
    std::vector<std::uint8_t> buffer;
    for (std::uint8_t i = 1; i <= 50; ++i) {
        buffer = filled(i, 1000);
        ASSERT_TRUE(writer.push(buffer).ok());
        // An emptied buffer is part of what push promises, so the loop fills it afresh each round.
        EXPECT_TRUE(buffer.empty());
    }
    std::vector<std::uint8_t> last = filled(51, 10);
    ASSERT_TRUE(writer.finish(last).ok());
    EXPECT_EQ(consumed, 51u);
    ASSERT_EQ(seen.size(), 50u * 1000 + 10);
    // Byte 2500 must come from the third buffer: 2500 / 1000 + 1 = 3. The ten bytes from index
    // 50000 on give 51, the value of the last one.
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<std::uint8_t>(i / 1000 + 1)) << i;
    EXPECT_NE(consumer, std::this_thread::get_id());
}

TEST(WriteBehind, ASingleSmallBufferIsConsumedOnTheCallersThread) {
    std::thread::id consumer;
    WriteBehind writer(
        [&](const std::vector<std::uint8_t>&) -> Status {
            consumer = std::this_thread::get_id();
            return Status::success();
        },
        4);
    std::vector<std::uint8_t> last = filled(1, 10);
    ASSERT_TRUE(writer.finish(last).ok());
    EXPECT_EQ(consumer, std::this_thread::get_id());
}

TEST(WriteBehind, TheFirstConsumerErrorStopsItAndIsReported) {
    std::atomic<int> calls{0};
    WriteBehind writer(
        [&](const std::vector<std::uint8_t>&) -> Status {
            if (++calls == 3) return Error{"POSIX", 28, "No space left on device"};
            return Status::success();
        },
        2);
    std::vector<std::uint8_t> buffer;
    Status pushed;
    // The failure may surface some pushes after the third buffer, so the loop runs until push
    // reports it; 100 rounds cap the wait.
    for (int i = 0; i < 100 && pushed.ok(); ++i) {
        buffer = filled(1, 100);
        pushed = writer.push(buffer);
    }
    EXPECT_FALSE(pushed.ok());  // the producer learns of it and stops
    std::vector<std::uint8_t> last = filled(1, 100);
    auto finished = writer.finish(last);
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().code, 28);
    // Still 3 after finish: neither buffers queued behind the failure nor the last one reach the
    // consumer.
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace velmora
