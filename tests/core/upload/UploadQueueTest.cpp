#include "core/upload/UploadQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/util/FileIO.h"
#include "support/ManualClock.h"
#include "support/TestEnvironment.h"

namespace velmora::upload {
namespace {

using namespace std::chrono_literals;

// Records what reaches the "bucket"; can fail a number of times, or block until released.
class FakeUploader final : public ObjectUploader {
public:
    Result<Uploaded> uploadFile(const UploadJob& job, const std::atomic<bool>& cancel) override {
        const std::string& key = job.key;
        std::unique_lock lock(mutex);
        bases.push_back(key + ":" + job.base.value_or("<unknown>"));
        ++attempts;
        while (!open && !(honourCancel && cancel.load())) {
            if (cancel.load()) cancelSeen = true;
            gate.wait_for(lock, 2ms);
        }
        if (honourCancel && cancel.load()) return Error{"curl", 42, "Callback aborted"};
        if (failWith) return *failWith;
        if (failuresLeft > 0) {
            --failuresLeft;
            return Error{"VelmoraR2", 503, "Service unavailable"};
        }
        auto bytes = fileio::readFile(job.file);
        if (!bytes.ok()) return bytes.error();
        bucket[key] = std::string(bytes->begin(), bytes->end());
        order.push_back(key + "=" + bucket[key]);
        types[key] = job.contentType;
        return Uploaded{"etag of " + bucket[key], false};
    }
    std::vector<Status> removeObjects(const std::vector<RemovalJob>& jobs, const std::atomic<bool>&) override {
        std::lock_guard lock(mutex);
        std::vector<std::string> batch;
        for (const auto& job : jobs) {
            batch.push_back(job.key + ":" + job.base.value_or("<unknown>"));
            bucket.erase(job.key);
        }
        removals.push_back(batch);
        return std::vector<Status>(jobs.size());
    }
    // As the drive's uploader: a connection that could not be made sent nothing.
    bool neverReachedBucket(const Error& error) const override { return error.domain == "curl" && error.code == 7; }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        gate.notify_all();
    }
    std::map<std::string, std::string> snapshot() {
        std::lock_guard lock(mutex);
        return bucket;
    }

    std::mutex mutex;
    std::condition_variable gate;
    bool open = true;
    bool honourCancel = true;  // false: an upload that was asked to stop still lands
    // Atomic: tests set and watch these while a worker runs an upload.
    std::atomic<int> failuresLeft{0};
    std::atomic<int> attempts{0};
    std::atomic<bool> cancelSeen{false};  // an upload in flight was asked to stop
    std::optional<Error> failWith;        // every upload released fails so (set before it starts)
    std::map<std::string, std::string> bucket;
    std::map<std::string, std::string> types;
    std::vector<std::string> order;
    std::vector<std::string> bases;  // "key:base" of every attempt
    std::vector<std::vector<std::string>> removals;  // "key:base" of each batch of deletes
};

class UploadQueueTest : public ::testing::Test {
protected:
    UploadQueue::Options fast() {
        UploadQueue::Options options;
        options.initialBackoff = 5ms;
        options.maxBackoff = 40ms;
        options.workers = 3;
        options.settle = 0ms;
        return options;
    }
    Status save(UploadQueue& queue, const std::string& key, const std::string& content,
                std::optional<std::string> base = std::nullopt) {
        auto path = queue.newDataPath();
        std::ofstream(path, std::ios::binary) << content;
        auto sequence = queue.enqueue(key, path, "application/octet-stream", std::move(base));
        if (!sequence.ok()) return sequence.error();
        return {};
    }
    std::size_t journalFiles() {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(journal_), {}));
    }

    std::filesystem::path journal_ = test::makeTempDirectory("uploads");
    std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
};

TEST_F(UploadQueueTest, UploadsAndEmptiesTheJournal) {
    UploadQueue queue(uploader_, journal_, fast());
    queue.start();
    ASSERT_TRUE(save(queue, "docs/a.txt", "alpha").ok());
    ASSERT_TRUE(queue.waitUntilIdle(10s));
    EXPECT_EQ(uploader_->snapshot().at("docs/a.txt"), "alpha");
    EXPECT_EQ(journalFiles(), 0u);
}

// A delete holds the key's saves; an upload of it in flight is stopped and waited for. Whether the
// save may have reached the bucket meanwhile decides whether the delete must ask the bucket: an
// upload that could not even connect left nothing there, one that failed later may have.
TEST_F(UploadQueueTest, AHoldCountsAnUploadInFlightAsGoneOutUnlessItNeverReachedTheBucket) {
    const struct {
        const char* name;
        Error failure;
        bool onlyHere;
    } cases[] = {
        {"could not connect", Error{"curl", 7, "Couldn't connect to server"}, true},
        {"timed out waiting for the answer", Error{"curl", 28, "Operation timed out"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto uploader = std::make_shared<FakeUploader>();
        uploader->open = false;
        uploader->honourCancel = false;
        uploader->failWith = c.failure;
        UploadQueue queue(uploader, test::makeTempDirectory("uploads"), fast());
        queue.start();
        ASSERT_TRUE(save(queue, "new.txt", "saved", std::string()).ok());
        for (int i = 0; i < 5000 && uploader->attempts.load() == 0; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(uploader->attempts.load(), 1);

        auto held = std::async(std::launch::async, [&] { return queue.hold("new.txt"); });
        for (int i = 0; i < 5000 && !uploader->cancelSeen.load(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(uploader->cancelSeen.load());
        uploader->release();
        auto hold = held.get();
        ASSERT_EQ(hold.saves().size(), 1u);
        EXPECT_TRUE(hold.saves().front().pending);
        EXPECT_EQ(hold.saves().front().onlyHere(), c.onlyHere);
    }
}

TEST_F(UploadQueueTest, RetriesFailuresAndLogsEachKindOnce) {
    uploader_->failuresLeft = 3;
    UploadQueue queue(uploader_, journal_, fast());
    testing::internal::CaptureStdout();
    queue.start();
    ASSERT_TRUE(save(queue, "a.txt", "content").ok());
    ASSERT_TRUE(queue.waitUntilIdle(10s));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(uploader_->snapshot().at("a.txt"), "content");
    EXPECT_EQ(uploader_->attempts.load(), 4);
    EXPECT_EQ(out, "Could not upload a.txt (saves wait and are retried): The bucket's service is having trouble "
                   "(HTTP 503); retrying\n");
}

// The back-off is timed on the queue's clock, not the real one: a retry an hour away happens as
// soon as the clock is moved past it.
TEST_F(UploadQueueTest, AFailedUploadIsRetriedWhenTheQueuesClockPassedItsBackOff) {
    auto clock = std::make_shared<test::ManualClock>();
    auto options = fast();
    options.initialBackoff = 1h;
    options.maxBackoff = 1h;
    options.clock = clock;
    uploader_->failuresLeft = 1;
    UploadQueue queue(uploader_, journal_, options);
    testing::internal::CaptureStdout();
    queue.start();
    ASSERT_TRUE(save(queue, "a.txt", "content").ok());
    // The first attempt began (and failed), and the save waits again: no longer uploading.
    auto waitingOutItsBackOff = [&] {
        {
            std::lock_guard lock(uploader_->mutex);
            if (uploader_->attempts != 1) return false;
        }
        auto pending = queue.pendingFor("a.txt");
        return pending && !pending->uploading;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !waitingOutItsBackOff();) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first upload never ended";
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(queue.pendingFor("a.txt")->savedAt, clock->wallNow());  // dated by the queue's clock too

    clock->advance(2h);  // past the longest back-off an hour can become with its jitter
    EXPECT_TRUE(queue.waitUntilIdle(10s));
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(uploader_->snapshot().at("a.txt"), "content");
    std::lock_guard lock(uploader_->mutex);
    EXPECT_EQ(uploader_->attempts.load(), 2);
}

// Reports the bytes of its body as it "sends" them, then waits until released.
class MeteredUploader final : public ObjectUploader {
public:
    Result<Uploaded> uploadFile(const UploadJob& job, const std::atomic<bool>& cancel) override {
        job.progress(300);
        job.progress(-300);  // the transfer started over
        job.progress(400);
        std::unique_lock lock(mutex);
        ++sending;
        changed.notify_all();
        changed.wait(lock, [&] { return open || cancel.load(); });
        return Uploaded{"etag", false};
    }
    std::mutex mutex;
    std::condition_variable changed;
    int sending = 0;
    bool open = false;
};

TEST_F(UploadQueueTest, PendingSavesShowTheBytesTheirUploadsSentAndChangesAreAnnounced) {
    auto uploader = std::make_shared<MeteredUploader>();
    auto options = fast();
    options.workers = 1;
    UploadQueue queue(uploader, journal_, options);
    std::atomic<int> announced{0};
    queue.setChangeObserver([&] { ++announced; });
    queue.start();
    ASSERT_TRUE(save(queue, "first.bin", std::string(1000, 'a')).ok());
    EXPECT_GE(announced.load(), 1);  // journaled: counted at once
    {
        std::unique_lock lock(uploader->mutex);
        ASSERT_TRUE(uploader->changed.wait_for(lock, 10s, [&] { return uploader->sending == 1; }));
    }
    ASSERT_TRUE(save(queue, "second.bin", std::string(50, 'b')).ok());
    auto pending = queue.pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].key, "first.bin");
    EXPECT_TRUE(pending[0].uploading);
    EXPECT_EQ(pending[0].bytesSent, 400u);
    EXPECT_FALSE(pending[1].uploading);  // one worker: it waits its turn
    EXPECT_EQ(pending[1].bytesSent, 0u);
    // The same, counted without a copy of every save.
    auto totals = queue.totals();
    EXPECT_EQ(totals.count, 2u);
    EXPECT_EQ(totals.bytes, 1050u);
    ASSERT_EQ(totals.uploading.size(), 1u);
    EXPECT_EQ(totals.uploading[0].key, "first.bin");
    EXPECT_EQ(totals.uploading[0].bytesSent, 400u);
    int before = announced.load();
    {
        std::lock_guard lock(uploader->mutex);
        uploader->open = true;
        uploader->changed.notify_all();
    }
    ASSERT_TRUE(queue.waitUntilIdle(10s));
    queue.stop(0ms);
    EXPECT_GT(announced.load(), before);  // each upload's start and end
}

TEST_F(UploadQueueTest, NewestSaveOfAKeyWins) {
    uploader_->open = false;  // the first upload hangs until released
    UploadQueue queue(uploader_, journal_, fast());
    queue.start();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(save(queue, "same.txt", "version " + std::to_string(i)).ok());
    uploader_->release();
    ASSERT_TRUE(queue.waitUntilIdle(10s));
    EXPECT_EQ(uploader_->snapshot().at("same.txt"), "version 49");
    EXPECT_EQ(uploader_->order.back(), "same.txt=version 49");
    EXPECT_EQ(journalFiles(), 0u);
}

TEST_F(UploadQueueTest, PendingSavesSurviveARestart) {
    {
        uploader_->failuresLeft = 1000;
        UploadQueue queue(uploader_, journal_, fast());
        queue.start();
        ASSERT_TRUE(save(queue, "a.txt", "one").ok());
        ASSERT_TRUE(save(queue, "b/c.txt", "two").ok());
        ASSERT_TRUE(save(queue, "a.txt", "three").ok());
        std::this_thread::sleep_for(20ms);
        queue.stop(0ms);
    }
    uploader_->failuresLeft = 0;
    UploadQueue again(uploader_, journal_, fast());
    EXPECT_EQ(again.pending().size(), 2u);
    again.start();
    ASSERT_TRUE(again.waitUntilIdle(10s));
    auto bucket = uploader_->snapshot();
    EXPECT_EQ(bucket.at("a.txt"), "three");
    EXPECT_EQ(bucket.at("b/c.txt"), "two");
    EXPECT_EQ(journalFiles(), 0u);
}

// A delete is journaled like a save: it survives a restart, counts apart from the saves, goes
// with the deletes beside it in one batch, and a save of its key after it replaces the version the
// delete was of.
TEST_F(UploadQueueTest, DeletesAreJournaledCountedApartAndGoTogether) {
    {
        uploader_->failuresLeft = 1000;
        auto options = fast();
        options.removalSettle = 1h;
        UploadQueue queue(uploader_, journal_, options);
        queue.start();
        for (const char* name : {"a", "b", "c"})
            ASSERT_TRUE(queue.enqueueRemoval(std::string("dir/") + name, std::string("etag of ") + name, "").ok());
        ASSERT_TRUE(save(queue, "dir/b", "saved after its delete").ok());
        EXPECT_FALSE(queue.pendingFor("dir/a"));
        EXPECT_TRUE(queue.removalFor("dir/a"));
        EXPECT_FALSE(queue.removalFor("dir/b"));
        EXPECT_EQ(queue.removalsUnder("dir/"), (std::vector<std::string>{"dir/a", "dir/c"}));
        EXPECT_EQ(queue.pending("dir/").size(), 1u);
        EXPECT_FALSE(queue.hasPendingUnder("dir/a"));
        const auto totals = queue.totals();
        EXPECT_EQ(totals.count, 1u);
        EXPECT_EQ(totals.removals, 2u);
        queue.stop(0ms);
    }
    const auto journaled = UploadQueue::readJournal(journal_);
    EXPECT_EQ(journaled.count, 1u);
    EXPECT_EQ(journaled.removals, 2u);

    uploader_->failuresLeft = 0;
    UploadQueue again(uploader_, journal_, fast());
    EXPECT_TRUE(again.removalFor("dir/c"));
    again.start();
    ASSERT_TRUE(again.carryOutRemovals("dir/", 10s).ok());
    ASSERT_TRUE(again.waitUntilIdle(10s));
    std::lock_guard lock(uploader_->mutex);
    EXPECT_EQ(uploader_->removals, (std::vector<std::vector<std::string>>{{"dir/a:etag of a", "dir/c:etag of c"}}));
    EXPECT_EQ(uploader_->bucket["dir/b"], "saved after its delete");
    EXPECT_EQ(uploader_->bases.back(), "dir/b:etag of b");
    EXPECT_EQ(journalFiles(), 0u);
}

TEST_F(UploadQueueTest, ContentWithoutRecordIsDroppedOnReplay) {
    std::ofstream(journal_ / "content-9-0-1.data") << "never acknowledged";
    UploadQueue queue(uploader_, journal_, fast());
    EXPECT_TRUE(queue.pending().empty());
    EXPECT_EQ(journalFiles(), 0u);
}

TEST_F(UploadQueueTest, CancelWaitsForTheUploadInFlightAndDropsTheSave) {
    uploader_->open = false;
    UploadQueue queue(uploader_, journal_, fast());
    queue.start();
    ASSERT_TRUE(save(queue, "gone.txt", "x").ok());
    while (uploader_->attempts == 0) std::this_thread::sleep_for(1ms);
    queue.cancel("gone.txt");  // the fake gives up when cancelled
    EXPECT_FALSE(queue.pendingFor("gone.txt"));
    uploader_->release();
    queue.waitUntilIdle(1s);
    EXPECT_EQ(uploader_->snapshot().count("gone.txt"), 0u);
    EXPECT_EQ(journalFiles(), 0u);
}

TEST_F(UploadQueueTest, RetargetMovesPendingSavesToNewKeys) {
    uploader_->failuresLeft = 1000;
    UploadQueue queue(uploader_, journal_, fast());
    ASSERT_TRUE(save(queue, "old/a.txt", "A").ok());
    ASSERT_TRUE(save(queue, "old/sub/b.txt", "B").ok());
    ASSERT_TRUE(save(queue, "older.txt", "C").ok());
    auto moved = queue.retargetPrefix("old/", "new/");
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_TRUE(queue.copyPending("older.txt", "copy.txt", std::nullopt));
    EXPECT_EQ(queue.retarget("older.txt", "renamed.txt", std::nullopt).size(), 1u);
    uploader_->failuresLeft = 0;
    queue.start();
    ASSERT_TRUE(queue.waitUntilIdle(10s));
    auto bucket = uploader_->snapshot();
    EXPECT_EQ(bucket, (std::map<std::string, std::string>{
                          {"new/a.txt", "A"}, {"new/sub/b.txt", "B"}, {"renamed.txt", "C"}, {"copy.txt", "C"}}));
}

TEST_F(UploadQueueTest, ListsPendingSavesUnderAPrefix) {
    uploader_->failuresLeft = 1000;
    UploadQueue queue(uploader_, journal_, fast());
    ASSERT_TRUE(save(queue, "docs/a.txt", "12345").ok());
    ASSERT_TRUE(save(queue, "docs/deep/b.txt", "1").ok());
    ASSERT_TRUE(save(queue, "other.txt", "1").ok());
    auto docs = queue.pending("docs/");
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].key, "docs/a.txt");
    EXPECT_EQ(docs[0].size, 5u);
    EXPECT_TRUE(queue.hasPendingUnder("docs/deep/"));
    EXPECT_FALSE(queue.hasPendingUnder("nothing/"));
}

TEST_F(UploadQueueTest, StopLeavesUnfinishedUploadsJournaled) {
    uploader_->open = false;
    {
        UploadQueue queue(uploader_, journal_, fast());
        queue.start();
        ASSERT_TRUE(save(queue, "slow.txt", "data").ok());
        while (uploader_->attempts == 0) std::this_thread::sleep_for(1ms);
        uploader_->failuresLeft = 1;  // the cancelled attempt fails
        queue.stop(10ms);
        // What the stop leaves is counted, the upload it cancelled too (the stop's "N saves are kept").
        EXPECT_EQ(queue.totals().count, 1u);
        EXPECT_TRUE(queue.pendingFor("slow.txt"));
    }
    uploader_->release();
    UploadQueue again(uploader_, journal_, fast());
    ASSERT_TRUE(again.pendingFor("slow.txt"));
    again.start();
    ASSERT_TRUE(again.waitUntilIdle(10s));
    EXPECT_EQ(uploader_->snapshot().at("slow.txt"), "data");
}


TEST_F(UploadQueueTest, SavesOfAnotherBucketWaitInTheJournalForTheirOwnQueue) {
    auto forBucket = [&](const char* identity, const char* name) {
        auto options = fast();
        options.identity = identity;
        options.identityName = name;
        return options;
    };
    auto oldUploads = std::make_shared<FakeUploader>();
    {
        UploadQueue old(oldUploads, journal_, forBucket("endpoint photos-old", "photos-old"));
        ASSERT_TRUE(save(old, "a.jpg", "old bucket's a").ok());
        ASSERT_TRUE(save(old, "b.jpg", "old bucket's b").ok());
    }  // never started: both stay journaled

    auto newUploads = std::make_shared<FakeUploader>();
    {
        UploadQueue current(newUploads, journal_, forBucket("endpoint photos", "photos"));
        current.start();
        ASSERT_TRUE(save(current, "c.jpg", "new bucket's c").ok());
        ASSERT_TRUE(current.waitUntilIdle(10s));
        EXPECT_EQ(current.pending().size(), 0u);
        EXPECT_EQ(current.waitingForOtherBuckets(), (std::map<std::string, std::size_t>{{"photos-old", 2}}));
    }
    EXPECT_EQ(newUploads->snapshot(), (std::map<std::string, std::string>{{"c.jpg", "new bucket's c"}}));

    UploadQueue again(oldUploads, journal_, forBucket("endpoint photos-old", "photos-old"));
    again.start();
    ASSERT_TRUE(again.waitUntilIdle(10s));
    EXPECT_EQ(oldUploads->snapshot(),
              (std::map<std::string, std::string>{{"a.jpg", "old bucket's a"}, {"b.jpg", "old bucket's b"}}));
    EXPECT_TRUE(again.waitingForOtherBuckets().empty());
}

TEST_F(UploadQueueTest, ASaveCarriesItsBaseAndANewerSaveBuildsOnTheOneThatLanded) {
    auto uploader = std::make_shared<FakeUploader>();
    uploader->open = false;
    uploader->honourCancel = false;
    UploadQueue queue(uploader, journal_, fast());
    queue.start();
    ASSERT_TRUE(save(queue, "doc", "first", std::string("etag from the listing")).ok());
    // Wait for the first upload to be in flight, then save again knowing nothing of the bucket:
    // the newer save builds on what the first one did, and on its ETag once that upload lands.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(uploader->mutex);
            if (uploader->attempts > 0) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(save(queue, "doc", "second").ok());
    uploader->release();
    ASSERT_TRUE(queue.waitUntilIdle(10s));
    std::lock_guard lock(uploader->mutex);
    EXPECT_EQ(uploader->bases, (std::vector<std::string>{"doc:etag from the listing", "doc:etag of first"}));
    EXPECT_EQ(uploader->bucket["doc"], "second");
}

// The real file system, running `beforeDirectoryFlush` once at the next flush of a folder.
class HookedFileSystem final : public fileio::FileSystem {
public:
    Status syncDirectory(const std::filesystem::path& directory) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            hook = std::exchange(beforeDirectoryFlush, {});
        }
        if (hook) hook();
        return FileSystem::syncDirectory(directory);
    }
    std::mutex mutex;
    std::function<void()> beforeDirectoryFlush;
};

// An earlier save that lands after a newer one's base was read (the caller's window) or while the
// newer one's record is flushed (the queue's own): the newer save builds on what landed, instead
// of meeting this computer's own write as another device's.
TEST_F(UploadQueueTest, ASaveBuildsOnAnEarlierSaveThatLandedWhileItWasJournaled) {
    for (bool whileFlushing : {false, true}) {
        SCOPED_TRACE(whileFlushing ? "landed while the record was flushed" : "landed after the base was read");
        auto journal = test::makeTempDirectory("uploads-landing");
        auto uploader = std::make_shared<FakeUploader>();
        uploader->open = false;
        HookedFileSystem files;
        auto options = fast();
        options.fileSystem = &files;
        UploadQueue queue(uploader, journal, options);
        queue.start();
        ASSERT_TRUE(save(queue, "doc", "", std::string()).ok());  // the bucket had no such key
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard lock(uploader->mutex);
                if (uploader->attempts > 0) break;
            }
            std::this_thread::sleep_for(1ms);
        }
        auto land = [&] {
            uploader->release();
            for (int i = 0; i < 5000 && queue.pendingFor("doc"); ++i) std::this_thread::sleep_for(1ms);
        };
        if (whileFlushing) {
            {
                std::lock_guard lock(files.mutex);
                files.beforeDirectoryFlush = land;
            }
            ASSERT_TRUE(save(queue, "doc", "content", std::string()).ok());
        } else {
            auto watch = queue.watchBase();
            std::optional<std::string> base = std::string();  // read while the first save was pending
            land();
            auto path = queue.newDataPath();
            std::ofstream(path, std::ios::binary) << "content";
            ASSERT_TRUE(queue.enqueue("doc", path, "application/octet-stream", base, &watch).ok());
        }
        ASSERT_TRUE(queue.waitUntilIdle(10s));
        std::lock_guard lock(uploader->mutex);
        EXPECT_EQ(uploader->bases, (std::vector<std::string>{"doc:", "doc:etag of "}));
        EXPECT_EQ(uploader->bucket["doc"], "content");
    }
}

TEST_F(UploadQueueTest, ADamagedRecordIsSetAsideAndTheRestStillUploads) {
    {
        UploadQueue queue(std::make_shared<FakeUploader>(), journal_, fast());
        ASSERT_TRUE(save(queue, "good.txt", "good").ok());
    }
    std::ofstream(journal_ / "900.json") << "{ not json";
    std::ofstream(journal_ / "901.json") << R"({"sequence": 901, "key": 5, "data": "content-x.data"})";
    std::ofstream(journal_ / "902.json") << R"({"sequence": 902, "key": "k", "data": "d", "savedAt": "noon"})";
    std::ofstream(journal_ / "content-x.data") << "bytes of a save whose record is damaged";

    auto uploader = std::make_shared<FakeUploader>();
    UploadQueue queue(uploader, journal_, fast());
    queue.start();
    ASSERT_TRUE(queue.waitUntilIdle(10s));
    EXPECT_EQ(uploader->snapshot(), (std::map<std::string, std::string>{{"good.txt", "good"}}));
    std::set<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(journal_ / "damaged"))
        aside.insert(entry.path().filename().string());
    EXPECT_EQ(aside, (std::set<std::string>{"900.json", "901.json", "902.json", "content-x.data"}));
}

// A client that locks a new name gets an empty file that waits: the content it writes next is
// what goes out, once; one never written goes out empty when the lock is let go.
TEST_F(UploadQueueTest, AHeldBackSaveWaitsAndIsReplacedByTheContentThatFollowsIt) {
    UploadQueue queue(uploader_, journal_, fast());
    queue.start();
    for (const char* key : {"locked.txt", "touched.txt"}) {
        auto path = queue.newDataPath();
        std::ofstream(path, std::ios::binary).flush();
        ASSERT_TRUE(queue.enqueue(key, path, "application/octet-stream", std::string(), nullptr, 1h).ok());
    }
    ASSERT_TRUE(save(queue, "locked.txt", "content").ok());
    ASSERT_TRUE(save(queue, "other.txt", "other").ok());
    // Renamed, it is still held back, and what is written under the new name replaces it.
    EXPECT_EQ(queue.retarget("touched.txt", "renamed.txt", std::string()), std::vector<std::string>{"touched.txt"});
    EXPECT_EQ(queue.retarget("renamed.txt", "touched.txt", std::string()), std::vector<std::string>{"renamed.txt"});
    for (int i = 0; i < 5000 && uploader_->snapshot().size() < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(uploader_->snapshot(), (std::map<std::string, std::string>{{"locked.txt", "content"}, {"other.txt", "other"}}));
    ASSERT_TRUE(queue.pendingFor("touched.txt"));
    EXPECT_FALSE(queue.waitUntilIdle(50ms));

    queue.releaseHeldBack("touched.txt");
    ASSERT_TRUE(queue.waitUntilIdle(10s));
    EXPECT_EQ(uploader_->snapshot().at("touched.txt"), "");
    std::multiset<std::string> landed(uploader_->order.begin(), uploader_->order.end());
    EXPECT_EQ(landed, (std::multiset<std::string>{"locked.txt=content", "other.txt=other", "touched.txt="}));
}

// Small saves are a round trip each and go many at once; large ones take their bandwidth and
// memory a few at a time, without holding the small ones up.
TEST_F(UploadQueueTest, LargeSavesTakeOnlyTheirShareOfTheWorkers) {
    auto options = fast();
    options.workers = 5;
    options.largeWorkers = 1;
    options.largeSize = 10;
    uploader_->open = false;
    UploadQueue queue(uploader_, journal_, options);
    queue.start();
    for (const char* key : {"big1", "big2"}) ASSERT_TRUE(save(queue, key, std::string(20, 'x')).ok());
    for (const char* key : {"s1", "s2", "s3"}) ASSERT_TRUE(save(queue, key, "s").ok());
    for (int i = 0; i < 5000 && uploader_->attempts.load() < 4; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(uploader_->attempts.load(), 4);
    // A worker is free, and the second large save still waits for the first.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(uploader_->attempts.load(), 4);
    EXPECT_EQ(queue.totals().uploading.size(), 4u);
    uploader_->release();
    ASSERT_TRUE(queue.waitUntilIdle(10s));
    EXPECT_EQ(uploader_->snapshot().size(), 5u);
}

// A save settles a moment before it goes: an editor's temporary file renamed over the original
// in that moment costs one upload, of the final content under the final name. A key saved again
// and again still goes when its first save would have.
TEST_F(UploadQueueTest, ASaveSettlesBeforeItGoesSoARenameOrANewerSaveCostsNothing) {
    auto clock = std::make_shared<test::ManualClock>();
    auto options = fast();
    options.settle = 250ms;
    options.clock = clock;
    UploadQueue queue(uploader_, journal_, options);
    queue.start();
    ASSERT_TRUE(save(queue, "doc.txt.tmp", "final", std::string()).ok());
    EXPECT_EQ(queue.retarget("doc.txt.tmp", "doc.txt", std::string("old")), std::vector<std::string>{"doc.txt.tmp"});
    // Moved, it settles again under its new name.
    EXPECT_FALSE(queue.waitUntilIdle(30ms));
    clock->advance(250ms);
    ASSERT_TRUE(queue.waitUntilIdle(10s));
    EXPECT_EQ(uploader_->order, std::vector<std::string>{"doc.txt=final"});

    ASSERT_TRUE(save(queue, "log.txt", "1").ok());
    clock->advance(200ms);
    ASSERT_TRUE(save(queue, "log.txt", "2").ok());
    EXPECT_FALSE(queue.waitUntilIdle(30ms));
    clock->advance(60ms);
    ASSERT_TRUE(queue.waitUntilIdle(10s));
    EXPECT_EQ(uploader_->order, (std::vector<std::string>{"doc.txt=final", "log.txt=2"}));
}

}  // namespace
}  // namespace velmora::upload
