#include "core/http/RequestBody.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/FileIO.h"
#include "support/TestEnvironment.h"

namespace velmora::http {
namespace {

// A spooled body gathers what arrives into large writes: whatever it was handed, and however it
// was cut, reading it back or moving it out gives exactly those bytes.
TEST(RequestBody, SpooledBytesComeBackExactlyAfterGatheringAndCutting) {
    auto dir = test::makeTempDirectory("body");
    std::vector<std::uint8_t> all(9u << 20);  // past the gathering size and the write-back step
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));

    struct Case {
        const char* name;
        std::uint64_t cutTo;  // SIZE_MAX: not cut
    };
    const Case cases[] = {
        {"whole", UINT64_MAX},
        {"cut inside the last gathered bytes", all.size() - 1000},
        {"cut inside what was written", 3u << 20},
        {"cut inside what stayed in memory", 50},
    };
    for (const auto& c : cases) {
        RequestBody body(dir, 100);
        // Pieces of uneven sizes, as the network hands them over, and a few large ones.
        for (std::size_t offset = 0, step = 1, count = 0; offset < all.size(); step = step * 7 % 65521 + 1) {
            std::size_t n = std::min(++count % 50 == 0 ? (3u << 19) : step, all.size() - offset);
            ASSERT_TRUE(body.append(all.data() + offset, n).ok());
            offset += n;
        }
        std::vector<std::uint8_t> expected = all;
        if (c.cutTo != UINT64_MAX) {
            ASSERT_TRUE(body.truncate(c.cutTo).ok());
            expected.resize(c.cutTo);
        }
        EXPECT_EQ(body.size(), expected.size()) << c.name;
        EXPECT_TRUE(body.readAll().value() == expected) << c.name;
        ASSERT_TRUE(body.moveTo(dir / "out").ok()) << c.name;
        EXPECT_TRUE(fileio::readFile(dir / "out").value() == expected) << c.name;
    }
}

}  // namespace
}  // namespace velmora::http
