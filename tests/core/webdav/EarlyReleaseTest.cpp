// An uncached plain download reaches its client whole before the cache has made it durable; a read
// of the same file meanwhile waits for the cache instead of fetching it again or finding it half
// written. Against the signature-checking S3 test server, through a running drive.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "support/CacheFiles.h"
#include "support/RawClient.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Holds every commit of the cache until released, and tells when one is held and when a reader
// waits for it. Each wait is bounded so a fault fails the test instead of hanging it.
struct CommitGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool readerWaiting = false;
    bool released = false;

    cache::FileCache::CommitHooks hooks() {
        cache::FileCache::CommitHooks hooks;
        hooks.committing = [this](const std::string&) {
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait_for(lock, 120s, [&] { return released; });
        };
        hooks.waiting = [this](const std::string&) {
            std::lock_guard lock(mutex);
            readerWaiting = true;
            changed.notify_all();
        };
        return hooks;
    }
    bool waitFor(bool& flag) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 120s, [&] { return flag; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST(EarlyRelease, TheClientHasEveryByteWhileTheCommitIsHeldAndAReadMeanwhileGetsTheCachedFile) {
    auto& s3 = test::S3TestServer::instance();
    ASSERT_TRUE(s3.available()) << s3.startError();
    const std::string bucket = s3.createBucket("early");
    std::string content(2u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
    ASSERT_TRUE(s3.putObject(bucket, "clip.bin", content));
    test::TestDrive drive(test::testBucketSettings(bucket, false, s3.endpoint()));
    ASSERT_TRUE(drive.started());
    // A fresh listing, so a read of a cached file is answered without the bucket.
    ASSERT_EQ(drive.request("PROPFIND", "/Velmora/", {"Depth: 1"}).statusLine, "HTTP/1.1 207 Multi-Status");

    CommitGate gate;
    drive.cache->setCommitHooks(gate.hooks());
    auto first = std::async(std::launch::async, [&] { return drive.request("GET", "/Velmora/clip.bin"); });
    ASSERT_TRUE(gate.waitFor(gate.held));
    // The commit is held, yet the client already has the whole body.
    ASSERT_EQ(first.wait_for(120s), std::future_status::ready);
    auto whole = first.get();
    EXPECT_EQ(whole.statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(whole.body == content);

    // Gone from the bucket now: a second read that fetched again would find nothing, so whole
    // content proves it waited for the commit and was served the cached file.
    ASSERT_TRUE(s3.deleteObject(bucket, "clip.bin"));
    auto second = std::async(std::launch::async, [&] { return drive.request("GET", "/Velmora/clip.bin"); });
    ASSERT_TRUE(gate.waitFor(gate.readerWaiting));
    gate.release();
    ASSERT_EQ(second.wait_for(120s), std::future_status::ready);
    auto again = second.get();
    EXPECT_EQ(again.statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(again.body == content);
    EXPECT_EQ(test::cachedSize(*drive.cache, "clip.bin"), content.size());
    drive.cache->setCommitHooks({});
}

}  // namespace
}  // namespace velmora
