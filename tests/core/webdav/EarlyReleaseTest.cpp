// An uncached download reaches its client whole before the cache has made it durable; a read of
// the same file meanwhile waits for the cache instead of fetching it again or finding it half
// written. Against the signature-checking S3 test server, through a running drive.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/net/CurlHttpTransport.h"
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

// The real transport, counting the object downloads that are not revalidations.
class CountingTransport final : public net::HttpTransport {
public:
    Result<net::TransportResponse> send(net::TransportRequest request) override {
        bool listing = request.url.find("list-type=2") != std::string::npos;
        bool conditional = false;
        for (const auto& [name, value] : request.headers) conditional |= name == "If-None-Match";
        if (request.method == "GET" && !listing && !conditional) ++fetches;
        return real_.send(std::move(request));
    }
    std::atomic<int> fetches{0};

private:
    net::CurlHttpTransport real_;
};

// A sealed object reaches its client only once its tag verified, but still before the cache has
// made it durable.
TEST(EarlyRelease, TheClientHasEveryByteWhileTheCommitIsHeldAndAReadMeanwhileGetsTheCachedFile) {
    auto& s3 = test::S3TestServer::instance();
    ASSERT_TRUE(s3.available()) << s3.startError();
    std::string content(2u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
    const std::string end = "--the end--";
    content.replace(content.size() - end.size(), end.size(), end);
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "sealed" : "plain");
        const std::string bucket = s3.createBucket("early");
        if (encrypted) {
            test::TestDrive writer(test::testBucketSettings(bucket, true, s3.endpoint()));
            ASSERT_TRUE(writer.started());
            ASSERT_EQ(writer.request("PUT", "/Velmora/clip.bin", {}, content).statusLine, "HTTP/1.1 201 Created");
            ASSERT_TRUE(writer.bridge->uploads()->waitUntilIdle(60s));
        } else {
            ASSERT_TRUE(s3.putObject(bucket, "clip.bin", content));
        }
        auto counter = std::make_shared<CountingTransport>();
        test::TestDrive drive(test::testBucketSettings(bucket, encrypted, s3.endpoint()), counter);
        ASSERT_TRUE(drive.started());

        CommitGate gate;
        drive.cache->setCommitHooks(gate.hooks());
        // The commit cannot end before the gate is released, so a whole body now was sent ahead of it.
        test::RawClient client(drive.port());
        ASSERT_TRUE(client.send("GET /Velmora/clip.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        auto whole = test::parseResponse(client.readUntil(end, 120000));
        EXPECT_EQ(whole.statusLine, "HTTP/1.1 200 OK");
        EXPECT_TRUE(whole.body == content);
        ASSERT_TRUE(gate.waitFor(gate.held));

        // A second read meanwhile waits for the commit and is served the cached file: the bucket
        // sees no second download.
        auto second = std::async(std::launch::async, [&] { return drive.request("GET", "/Velmora/clip.bin"); });
        ASSERT_TRUE(gate.waitFor(gate.readerWaiting));
        gate.release();
        ASSERT_EQ(second.wait_for(120s), std::future_status::ready);
        auto again = second.get();
        EXPECT_EQ(again.statusLine, "HTTP/1.1 200 OK");
        EXPECT_TRUE(again.body == content);
        EXPECT_EQ(counter->fetches.load(), 1);
        EXPECT_EQ(test::cachedSize(*drive.cache, "clip.bin"), content.size());
        drive.cache->setCommitHooks({});
    }
}

}  // namespace
}  // namespace velmora
