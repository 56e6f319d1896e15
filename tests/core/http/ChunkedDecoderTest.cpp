/*
 * Checks two decoders of HTTP chunked bodies against one shared table: decodeChunkedData, which
 * takes the whole input at once, and ChunkedDecoder, which is fed in pieces and hands data to a
 * callback. The table gives each input a strict and a lenient result. The incremental decoder runs
 * over the same inputs cut at each position and byte by byte, so it has to agree with the one-shot
 * function wherever a piece ends. Feeding stops once finished() is true, because what follows the
 * last chunk is left unconsumed.
 */
#include "core/http/ChunkedDecoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::http {
namespace {

// Only a view: the string has to outlive the span.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An absent result stays distinct from an empty body: a lone zero chunk decodes to "", unreadable
// input to nullopt.
std::optional<std::string> decode(const std::string& input, bool allowIncomplete) {
    auto result = decodeChunkedData(bytesOf(input), allowIncomplete);
    if (!result) return std::nullopt;
    return std::string(result->begin(), result->end());
}

struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> strict;      // allowIncomplete = false
    // Differs from strict only when a whole chunk came before the input broke off or became
    // unreadable: "hello" without a zero chunk is refused strictly and returned here. A cut inside
    // the first chunk gives nothing in both modes.
    std::optional<std::string> incomplete;  // allowIncomplete = true
};

const std::vector<Case>& cases() {
    // Data is taken by count alone, so a 4-byte chunk may itself consist of two CR LF pairs. The
    // line end behind the data may be absent: after the 5 bytes of "hello", the 3 directly starts
    // the next size line. Empty parts before a semicolon are skipped, so ";5" has size 5 while
    // ";;" has none.
    static const std::vector<Case> all = {
        {"two chunks with extension", "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", "hello world", "hello world"},
        {"no final empty line", "A\r\n0123456789\r\n0\r\n", "0123456789", "0123456789"},
        {"only zero chunk", "0\r\n", "", ""},
        {"upper and lower hex", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n", "0123456789abcdefghijk",
         "0123456789abcdefghijk"},
        {"stops inside data", "5\r\nhel", std::nullopt, std::nullopt},
        {"complete chunk, no terminator", "5\r\nhello\r\n", std::nullopt, "hello"},
        {"no CR LF after data", "5\r\nhello3\r\nabc\r\n0\r\n", "helloabc", "helloabc"},
        {"padded size line", " 5 \r\nhello\r\n\t0\t\r\n", "hello", "hello"},
        {"plus sign", "+5\r\nhello\r\n0\r\n", "hello", "hello"},
        {"minus sign is unreadable", "-5\r\nhello\r\n0\r\n", std::nullopt, std::nullopt},
        {"minus after data", "5\r\nhello\r\n-1\r\nx\r\n0\r\n", std::nullopt, "hello"},
        {"not hex", "zz\r\nhello\r\n0\r\n", std::nullopt, std::nullopt},
        {"empty size line", "\r\nhello\r\n0\r\n", std::nullopt, std::nullopt},
        {"only semicolons", ";;\r\n", std::nullopt, std::nullopt},
        {"extension only after semicolon", ";5\r\nhello\r\n0\r\n", "hello", "hello"},
        {"not UTF-8 size line", "\xff\r\nx\r\n0\r\n", std::nullopt, std::nullopt},
        {"trailer ignored", "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\nGARBAGE", "abc", "abc"},
        {"binary data with CR LF inside", std::string("4\r\n\r\n\r\n\r\n0\r\n"), "\r\n\r\n", "\r\n\r\n"},
        {"empty input", "", std::nullopt, std::nullopt},
        {"size overflow", "11111111111111111\r\nx\r\n0\r\n", std::nullopt, std::nullopt},
    };
    return all;
}

TEST(DecodeChunkedData, MatchesTable) {
    for (const auto& c : cases()) {
        EXPECT_EQ(decode(c.input, false), c.strict) << c.name;
        EXPECT_EQ(decode(c.input, true), c.incomplete) << c.name;
    }
}

// Feeds `input` in two pieces split at `split`, and again byte by byte.
struct Incremental {
    // May hold bytes of a chunk that never completed; only the first `committed` bytes belong to
    // whole chunks.
    std::string output;
    bool finished = false;
    std::uint64_t committed = 0;
};

Incremental feedSplit(const std::string& input, std::size_t split) {
    Incremental result;
    // The callback copies the bytes at once into result, which is declared first and so outlives
    // the decoder.
    ChunkedDecoder decoder([&](const std::uint8_t* d, std::size_t n) {
        result.output.append(reinterpret_cast<const char*>(d), n);
    });
    auto data = reinterpret_cast<const std::uint8_t*>(input.data());
    (void)decoder.feed(data, split);
    // In the trailer case a split behind the zero chunk would otherwise feed the trailer to a
    // finished decoder.
    if (!decoder.finished()) (void)decoder.feed(data + split, input.size() - split);
    result.finished = decoder.finished();
    result.committed = decoder.committedSize();
    return result;
}

TEST(ChunkedDecoder, AgreesWithDecodeChunkedDataAtEverySplit) {
    for (const auto& c : cases()) {
        // Both ends are included: split 0 and split size() make one piece empty, which must change
        // nothing.
        for (std::size_t split = 0; split <= c.input.size(); ++split) {
            Incremental r = feedSplit(c.input, split);
            if (c.strict) {
                EXPECT_TRUE(r.finished) << c.name << " split " << split;
                EXPECT_EQ(r.output, *c.strict) << c.name << " split " << split;
            } else {
                // Unfinished covers input that merely stops as well as input that is unreadable;
                // the table does not tell them apart.
                EXPECT_FALSE(r.finished) << c.name << " split " << split;
                // What arrived whole is what the lenient decoding returns.
                EXPECT_EQ(r.output.substr(0, r.committed), c.incomplete.value_or("")) << c.name << " split " << split;
            }
        }
    }
}

TEST(ChunkedDecoder, ByteByByteFeeding) {
    for (const auto& c : cases()) {
        std::string out;
        ChunkedDecoder decoder([&](const std::uint8_t* d, std::size_t n) { out.append(reinterpret_cast<const char*>(d), n); });
        // One byte per call puts a boundary everywhere at once: between CR and LF, inside a size
        // and inside the data.
        for (char ch : c.input) {
            if (decoder.finished()) break;
            auto b = static_cast<std::uint8_t>(ch);
            decoder.feed(&b, 1);
        }
        EXPECT_EQ(decoder.finished(), c.strict.has_value()) << c.name;
        if (c.strict) {
            EXPECT_EQ(out, *c.strict) << c.name;
        }
    }
}

TEST(ChunkedDecoder, LeavesBytesAfterZeroChunkUnconsumed) {
    std::string out;
    ChunkedDecoder decoder([&](const std::uint8_t* d, std::size_t n) { out.append(reinterpret_cast<const char*>(d), n); });
    std::string input = "2\r\nab\r\n0\r\nrest";
    auto consumed = decoder.feed(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    EXPECT_TRUE(decoder.finished());
    // The 4 bytes of "rest" are not counted, so a caller can find where the following data starts.
    EXPECT_EQ(consumed, input.size() - 4);
    EXPECT_EQ(out, "ab");
}

TEST(ChunkedDecoder, OverlongSizeLineIsUnreadable) {
    // Blanks around a size are accepted in the padded table case, so here it is the length of the
    // line alone that makes it unreadable.
    std::string line(ChunkedDecoder::kMaxSizeLine + 10, ' ');
    std::string input = line + "5\r\nhello\r\n0\r\n";
    EXPECT_EQ(decode(input, false), std::nullopt);
    // decode() cannot show why it returned nothing; failed() tells unreadable input from input
    // that is merely unfinished.
    ChunkedDecoder decoder([](const std::uint8_t*, std::size_t) {});
    decoder.feed(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    EXPECT_TRUE(decoder.failed());
}

}  // namespace
}  // namespace velmora::http
