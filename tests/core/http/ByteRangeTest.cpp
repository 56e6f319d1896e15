/*
 * Checks how the text of a Range header and a file size become a byte range, and what that range
 * then says about itself. A table of header texts runs through parseByteRange and is compared
 * bound by bound, an absent result standing for text that is refused. Two more tests take parsed
 * ranges and check the length, the emptiness and the Content-Range text. Both bounds are
 * inclusive, so the length is end - start + 1.
 */
#include "core/http/ByteRange.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace velmora::http {
namespace {

struct RangeCase {
    std::string header;
    std::int64_t total;
    std::optional<std::pair<std::int64_t, std::int64_t>> expected;  // absent: does not parse
};

TEST(ByteRange, ParsesSingleRangesAndRefusesEverythingElse) {
    // As an end position this value is cut to 999, and as a suffix length it covers the whole
    // file, so both cases give 0 to 999. The twenty-digit numbers further down do not fit the type
    // and are refused.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // An end past the file is clipped, a start at or past its size is refused: of 1000 bytes,
    // 990-2000 becomes 990-999 but 1000-1001 gives nothing. A suffix of n bytes starts at total -
    // n, held at 0, so -100 starts at 900 and -5000 at 0.
    const RangeCase cases[] = {
        // full, open and suffix forms
        {"bytes=0-99", 1000, {{0, 99}}},
        {"bytes=900-", 1000, {{900, 999}}},
        {"bytes=-100", 1000, {{900, 999}}},
        {"bytes=-5000", 1000, {{0, 999}}},
        {"bytes=990-2000", 1000, {{990, 999}}},
        {"bytes=999-999", 1000, {{999, 999}}},
        {"bytes=0-0", 1, {{0, 0}}},
        {"bytes=-1000", 1000, {{0, 999}}},
        // the empty suffix is a range that ends before it starts
        {"bytes=-0", 1000, {{1000, 999}}},
        // spaces and tabs around the range, explicit plus signs
        {"bytes= \t0-99\t ", 1000, {{0, 99}}},
        {"bytes=+5-+7", 1000, {{5, 7}}},
        {"bytes=-+10", 1000, {{990, 999}}},
        // huge numbers that still fit
        {"bytes=0-" + std::to_string(kMax), 1000, {{0, 999}}},
        {"bytes=-" + std::to_string(kMax), 1000, {{0, 999}}},
        // outside the file or reversed
        {"bytes=1000-1001", 1000, std::nullopt},
        {"bytes=1000-", 1000, std::nullopt},
        {"bytes=5-2", 1000, std::nullopt},
        // more than one range, other units, other spellings
        {"bytes=0-1,5-6", 1000, std::nullopt},
        {"Bytes=0-1", 1000, std::nullopt},
        {"bytes =0-1", 1000, std::nullopt},
        {" bytes=0-1", 1000, std::nullopt},
        {"items=0-1", 1000, std::nullopt},
        {"bytes=a-b", 1000, std::nullopt},
        {"bytes=0 - 1", 1000, std::nullopt},
        {"bytes=0-1-2", 1000, std::nullopt},
        {"bytes=--5", 1000, std::nullopt},
        {"bytes=-", 1000, std::nullopt},
        {"bytes=", 1000, std::nullopt},
        {"bytes=+-5", 1000, std::nullopt},
        {"bytes=0x10-20", 1000, std::nullopt},
        {"bytes=1.5-2", 1000, std::nullopt},
        {"bytes=99999999999999999999-", 1000, std::nullopt},
        {"bytes=-99999999999999999999", 1000, std::nullopt},
        {"", 1000, std::nullopt},
        // an empty file never has a range, whatever the text
        {"bytes=0-99", 0, std::nullopt},
        {"bytes=-5", 0, std::nullopt},
        {"bytes=0-", -1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.header + "' of " + std::to_string(c.total));
        auto range = parseByteRange(c.header, c.total);
        // Must be an ASSERT: the lines below dereference both optionals, and after it testing one
        // of them is enough.
        ASSERT_EQ(range.has_value(), c.expected.has_value());
        if (!range) continue;
        EXPECT_EQ(range->start, c.expected->first);
        EXPECT_EQ(range->end, c.expected->second);
        EXPECT_EQ(range->totalSize, c.total);
    }
}

TEST(ByteRange, StatesLengthAndContentRangeForTheAnswer) {
    auto range = parseByteRange("bytes=0-99", 1000);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->length(), 100);
    EXPECT_FALSE(range->isEmpty());
    EXPECT_EQ(range->contentRange(), "bytes 0-99/1000");

    // The clipped end has to reach the answer, not the requested 2000: 999 - 990 + 1 = 10 bytes.
    auto clipped = parseByteRange("bytes=990-2000", 1000);
    ASSERT_TRUE(clipped);
    EXPECT_EQ(clipped->length(), 10);
    EXPECT_EQ(clipped->contentRange(), "bytes 990-999/1000");
}

TEST(ByteRange, EmptySuffixIsAnEmptyPartialAnswer) {
    auto range = parseByteRange("bytes=-0", 1000);
    // An empty range is still a parsed value, distinct from the absent result of a refused header.
    ASSERT_TRUE(range);
    EXPECT_EQ(range->length(), 0);
    EXPECT_TRUE(range->isEmpty());
    EXPECT_EQ(range->contentRange(), "bytes 1000-999/1000");
}

}  // namespace
}  // namespace velmora::http
