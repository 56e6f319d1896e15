#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::testing {

// For an answer that is measured and then written in pieces (a PROPFIND answer, a folder's index
// page): the pieces join to exactly `whole`, there are several of them, and a sink that refuses the
// third piece ends the writing there.
template <typename PiecewiseDocument>
void expectWrittenInPieces(const PiecewiseDocument& document, const std::string& whole, std::size_t pieceSize) {
    EXPECT_EQ(document.length(), whole.size());
    std::string joined;
    std::size_t pieces = 0;
    EXPECT_TRUE(document.write(
        [&](std::string_view piece) {
            joined += piece;
            ++pieces;
            return true;
        },
        pieceSize));
    EXPECT_EQ(joined, whole);
    EXPECT_GT(pieces, 10u);

    std::size_t calls = 0;
    EXPECT_FALSE(document.write([&](std::string_view) { return ++calls < 3; }, pieceSize));
    EXPECT_EQ(calls, 3u);
}

}  // namespace velmora::testing
