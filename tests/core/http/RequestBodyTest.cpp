#include "core/http/RequestBody.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/RequestReader.h"
#include "core/util/FileIO.h"
#include "support/FaultyFileSystem.h"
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

// Moving a spooled body out is a rename, a copy across file systems, and always a flush; a
// failure leaves nothing at the destination, and a full disk while the body arrives is told apart.
TEST(RequestBody, MovingOutSurvivesOtherFileSystemsAndNeverLeavesHalfAFile) {
    using Op = test::FaultyFileSystem::Operation;
    auto dir = test::makeTempDirectory("body");
    const std::string content(3u << 20, 'x');
    const struct {
        const char* what;
        Op first;
        int firstError;
        Op second;  // fails next, while the first failure is handled
        int secondError;
        bool moved;
    } cases[] = {
        {"rename", Op::none, 0, Op::none, 0, true},
        {"copy to another file system", Op::rename, EXDEV, Op::none, 0, true},
        {"copy fills the disk", Op::rename, EXDEV, Op::write, ENOSPC, false},
        {"copy not flushed", Op::rename, EXDEV, Op::sync, EIO, false},
        {"rename fails otherwise", Op::rename, EIO, Op::none, 0, false},
        {"spool file not flushed", Op::sync, EIO, Op::none, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::FaultyFileSystem files;
        RequestBody body(dir, 100, &files);
        ASSERT_TRUE(body.append(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()).ok());
        const auto spool = body.filePath();
        std::filesystem::remove(dir / "out");
        files.fail(c.first, c.firstError);
        files.thenFail(c.second, c.secondError);
        auto moved = body.moveTo(dir / "out");
        EXPECT_EQ(moved.ok(), c.moved);
        if (c.moved) {
            auto bytes = fileio::readFile(dir / "out").value();
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
        } else {
            EXPECT_EQ(moved.error().code, c.second == Op::none ? c.firstError : c.secondError);
            EXPECT_FALSE(std::filesystem::exists(dir / "out"));
        }
        body = RequestBody();
        EXPECT_FALSE(std::filesystem::exists(spool)) << "the spool file is always removed";
    }
}

TEST(RequestBody, AFullDiskWhileTheBodyArrivesAnswers507AndAFailingOne500) {
    using Op = test::FaultyFileSystem::Operation;
    for (auto [error, status] : {std::pair{ENOSPC, "507 Insufficient Storage"}, {EIO, "500 Internal Server Error"}}) {
        test::FaultyFileSystem files;
        RequestReader::Options options;
        options.spoolDirectory = test::makeTempDirectory("spool");
        options.spoolThreshold = 16;
        options.fileSystem = &files;
        RequestReader reader(options);
        std::string head = "PUT /Velmora/a.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n";
        ASSERT_EQ(reader.feed(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()),
                  RequestReader::Progress::NeedMore);
        files.fail(Op::write, error);
        std::string body(4096, 'b');
        EXPECT_EQ(reader.feed(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                  RequestReader::Progress::Reject);
        EXPECT_EQ(reader.rejectStatus(), status);
    }
}

}  // namespace
}  // namespace velmora::http
