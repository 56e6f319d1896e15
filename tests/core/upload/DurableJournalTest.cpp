#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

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
    // A save whose content is written as the server writes it: through the file system, not
    // flushed (journaling it flushes it).
    Result<std::uint64_t> saveUnflushed(UploadQueue& queue, const std::string& key, const std::string& content) {
        auto path = queue.newDataPath();
        auto fd = files_.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!fd.ok()) return fd.error();
        Status written = files_.write(*fd, content.data(), content.size());
        files_.close(*fd);
        if (!written.ok()) return written.error();
        return queue.enqueue(key, path, "text/plain");
    }
    // What a queue opened on the journal finds pending: key -> content.
    std::map<std::string, std::string> reopened() {
        UploadQueue queue(uploader_, journal_, options());
        std::map<std::string, std::string> pending;
        for (const auto& p : queue.pending()) {
            auto bytes = fileio::readFile(p.dataFile);
            pending[p.key] = bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
        }
        return pending;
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

// The machine stops after each number of disk changes in turn, in the middle of two saves: after the
// crash, every save that was acknowledged is in the journal whole, and one that was not is either
// whole or missing, never a record with half its content (or none).
TEST_F(DurableJournalTest, AfterACrashEveryAcknowledgedSaveIsThereWhole) {
    const std::string second = "the second version of doc, longer than the first";
    for (int changes = 0;; ++changes) {
        SCOPED_TRACE("the machine stops after " + std::to_string(changes) + " changes");
        ASSERT_LT(changes, 100);
        std::filesystem::remove_all(journal_);
        bool docAcknowledged = false;
        bool newAcknowledged = false;
        {
            UploadQueue queue(uploader_, journal_, options());
            ASSERT_TRUE(saveUnflushed(queue, "kept.txt", "an earlier save").ok());
            ASSERT_TRUE(saveUnflushed(queue, "doc.txt", "first").ok());
            files_.freezeAfter(changes);
            docAcknowledged = saveUnflushed(queue, "doc.txt", second).ok();
            newAcknowledged = saveUnflushed(queue, "new.txt", "a new file").ok();
        }
        const bool finished = !files_.frozen();
        files_.simulateCrash();
        auto pending = reopened();

        EXPECT_EQ(pending["kept.txt"], "an earlier save");
        if (docAcknowledged) {
            EXPECT_EQ(pending["doc.txt"], second);
        } else {
            EXPECT_TRUE(pending["doc.txt"] == "first" || pending["doc.txt"] == second) << pending["doc.txt"];
        }
        if (newAcknowledged) {
            EXPECT_EQ(pending["new.txt"], "a new file");
        } else if (pending.contains("new.txt")) {
            EXPECT_EQ(pending["new.txt"], "a new file");
        }
        if (finished) {
            EXPECT_TRUE(docAcknowledged && newAcknowledged);
            break;
        }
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
