#include <gtest/gtest.h>

#include <fstream>

#include "core/upload/UploadQueue.h"
#include "support/FaultyFileSystem.h"
#include "support/TestEnvironment.h"

namespace velmora::upload {
namespace {

using Op = test::FaultyFileSystem::Operation;

// The queue is never started here: nothing is uploaded, so what the journal holds stays visible.
class IdleUploader final : public ObjectUploader {
public:
    Result<Uploaded> uploadFile(const UploadJob&, const std::atomic<bool>&) override {
        return Error{"test", 1, "not started"};
    }
};

class DurableJournalTest : public ::testing::Test {
protected:
    UploadQueue::Options options() {
        UploadQueue::Options o;
        o.fileSystem = &files_;
        return o;
    }
    Result<std::uint64_t> save(UploadQueue& queue, const std::string& key, const std::string& content) {
        auto path = queue.newDataPath();
        std::ofstream(path, std::ios::binary) << content;
        return queue.enqueue(key, path, "text/plain");
    }
    std::size_t records() {
        std::size_t n = 0;
        for (const auto& file : std::filesystem::directory_iterator(journal_))
            if (file.path().extension() == ".json") ++n;
        return n;
    }

    test::FaultyFileSystem files_;
    std::filesystem::path journal_ = test::makeTempDirectory("journal");
    std::shared_ptr<IdleUploader> uploader_ = std::make_shared<IdleUploader>();
};

// A save is acknowledged only once its content and its record are on the disk: any failure on
// the way means no acknowledgement, and nothing half-journaled that could come back after a restart.
TEST_F(DurableJournalTest, AFailedWriteOrFlushIsNeverAcknowledged) {
    const struct {
        const char* what;
        Op operation;
        int skip;
        int error;
    } cases[] = {
        {"flush of the content", Op::sync, 0, EIO},
        {"temporary record", Op::createTemporary, 0, ENOSPC},
        {"record write, disk full", Op::write, 0, ENOSPC},
        {"record write, I/O error", Op::write, 0, EIO},
        {"flush of the record", Op::sync, 1, EIO},
        {"rename of the record", Op::rename, 0, EIO},
        {"flush of the journal folder", Op::syncDirectory, 0, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(journal_);
        {
            UploadQueue queue(uploader_, journal_, options());
            ASSERT_TRUE(save(queue, "kept.txt", "earlier").ok());
            files_.fail(c.operation, c.error, c.skip);
            auto saved = save(queue, "lost.txt", "not durable");
            files_.heal();
            ASSERT_FALSE(saved.ok());
            EXPECT_EQ(saved.error().code, c.error);
            ASSERT_EQ(queue.pending().size(), 1u);
            EXPECT_EQ(queue.pending()[0].key, "kept.txt");
            EXPECT_EQ(records(), 1u);
        }
        UploadQueue restarted(uploader_, journal_, options());
        ASSERT_EQ(restarted.pending().size(), 1u);
        EXPECT_EQ(restarted.pending()[0].key, "kept.txt");
    }
}

// A move whose new record cannot be written keeps the save under its old name rather than lose it.
TEST_F(DurableJournalTest, AMoveThatCannotBeJournaledKeepsTheSaveWhereItWas) {
    UploadQueue queue(uploader_, journal_, options());
    ASSERT_TRUE(save(queue, "docs/a.txt", "one").ok());
    ASSERT_TRUE(save(queue, "docs/b.txt", "two").ok());
    files_.fail(Op::sync, ENOSPC, 1);  // the second moved record fails
    auto moved = queue.retargetPrefix("docs/", "archive/");
    files_.heal();
    ASSERT_EQ(moved.size(), 1u);
    std::set<std::string> keys;
    for (const auto& p : queue.pending()) keys.insert(p.key);
    EXPECT_EQ(keys, (std::set<std::string>{"archive/a.txt", "docs/b.txt"}));
    EXPECT_EQ(records(), 2u);

    UploadQueue restarted(uploader_, journal_, options());
    keys.clear();
    for (const auto& p : restarted.pending()) keys.insert(p.key);
    EXPECT_EQ(keys, (std::set<std::string>{"archive/a.txt", "docs/b.txt"}));
}

}  // namespace
}  // namespace velmora::upload
