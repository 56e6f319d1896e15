// Saves acknowledged before the bucket has them: what listings, reads and namespace changes see
// while uploads are pending, and that every save arrives once the bucket takes uploads again.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "core/net/CurlHttpTransport.h"
#include "support/CacheFiles.h"
#include "support/RawClient.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"

namespace velmora {
namespace {

// The bucket's keys without the drive's safety net (what deletes and replacements keep under
// .velmora/): what the drive's files are.
std::vector<std::string> driveKeys(const std::string& bucket, std::string_view prefix = "") {
    // An empty prefix, the default, lists the whole bucket, so a test can compare the complete set
    // of keys and notice one too many as well as one too few.
    auto keys = test::S3TestServer::instance().listKeys(bucket, prefix);
    std::erase_if(keys, [](const std::string& key) { return key.starts_with(".velmora/"); });
    return keys;
}

using namespace std::chrono_literals;

// The real transport, except that object uploads fail while `holding` is set (the bucket is
// unreachable for saves). Listings, copies and deletes still go through.
class UploadGate final : public net::HttpTransport {
public:
    // The gate sorts each request by its method, URL and headers alone. A refused one returns an
    // Error at once and does not reach the real transport, so the caller sees a failed connection
    // rather than an HTTP status, and the bucket stays unchanged.
    Result<net::TransportResponse> send(net::TransportRequest request) override {
        // PUT covers whole objects and the parts of a multipart upload; a POST with uploadId in
        // its URL completes one. A POST without uploadId, such as the one that starts a multipart
        // upload, still passes.
        bool isUpload = request.method == "PUT" || (request.method == "POST" && request.url.find("uploadId") != std::string::npos);
        // A server-side copy in S3 is a PUT as well and differs by this header. Without the
        // exemption, copies would be refused along with the saves while the gate is held.
        bool isCopy = std::any_of(request.headers.begin(), request.headers.end(),
                                  [](const auto& h) { return h.first == "x-amz-copy-source"; });
        if (holding && isUpload && !isCopy) return Error{"curl", 7, "Couldn't connect to server"};
        bool isProbe = request.method == "GET" && request.url.find("max-keys=1") != std::string::npos;
        if (probesFail && isProbe) return Error{"curl", 7, "Couldn't connect to server"};
        // The request is moved away here, so every check that reads it has to stand above this
        // line.
        return real_.send(std::move(request));
    }
    // Atomic because the test thread flips it while uploads may be calling send() on other
    // threads.
    std::atomic<bool> holding{false};
    std::atomic<bool> probesFail{false};  // one-key listings: whether a folder exists

private:
    net::CurlHttpTransport real_;
};

// Each test gets its own bucket, gate and drive, so pending saves of one test cannot show up in
// another. Members are destroyed in reverse order: drive_ goes first, while cache_ and gate_ still
// exist.
class WriteBackTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use drive_ and
    // cache_ without checking them.
    void SetUp() override {
        auto& s3 = test::S3TestServer::instance();
        ASSERT_TRUE(s3.available()) << s3.startError();
        bucket_ = s3.createBucket("writeback");
        // The gate is handed over while both its flags are false, so the drive starts against a
        // reachable bucket. The test keeps its own pointer to the same gate to close it later.
        drive_ = std::make_unique<test::TestDrive>(test::testBucketSettings(bucket_), gate_);
        ASSERT_TRUE(drive_->started());
        cache_ = drive_->cache;
    }

    test::ParsedResponse request(const std::string& method, const std::string& path,
                                 const std::vector<std::string>& headers = {}, const std::string& body = {}) {
        return drive_->request(method, path, headers, body);
    }
    // The gate must open before the wait: while it is held no upload can succeed, and the queue
    // would not drain within the 60 seconds. A failed ASSERT leaves this helper alone, and the
    // calling test runs on to its own checks.
    void releaseAndSettle() {
        gate_->holding = false;
        ASSERT_TRUE(drive_->bridge->uploads()->waitUntilIdle(60s));
    }
    test::S3TestServer& s3() { return test::S3TestServer::instance(); }

    std::string bucket_;
    std::shared_ptr<UploadGate> gate_ = std::make_shared<UploadGate>();
    std::shared_ptr<cache::FileCache> cache_;
    std::unique_ptr<test::TestDrive> drive_;
};

// One save into two folder levels that exist nowhere else has to be visible at each level, first
// from the pending save and then from the bucket.
TEST_F(WriteBackTest, ListingsShowPendingFilesAndTheFoldersTheyImply) {
    gate_->holding = true;
    // A save into a folder the bucket could not be asked about is journaled all the same.
    gate_->probesFail = true;
    ASSERT_EQ(request("PUT", "/Velmora/docs/deep/new.txt", {}, "12345").statusLine, "HTTP/1.1 201 Created");
    // From here on folder probes answer again and uploads alone are held, so the listings below
    // come from a bucket that is reachable but does not have the file.
    gate_->probesFail = false;
    auto root = request("PROPFIND", "/Velmora/", {"Depth: 1"});
    // The bucket has no key under docs/ yet; the folder follows from the pending key
    // docs/deep/new.txt.
    EXPECT_NE(root.body.find("<D:href>/Velmora/docs/</D:href>"), std::string::npos) << root.body;
    auto folder = request("PROPFIND", "/Velmora/docs/deep/", {"Depth: 1"});
    EXPECT_EQ(folder.statusLine, "HTTP/1.1 207 Multi-Status");
    EXPECT_NE(folder.body.find("<D:href>/Velmora/docs/deep/new.txt</D:href>"), std::string::npos) << folder.body;
    // Five is the length of the body "12345", so the size is that of the pending content.
    EXPECT_NE(folder.body.find("<D:getcontentlength>5</D:getcontentlength>"), std::string::npos);
    releaseAndSettle();
    EXPECT_EQ(s3().getObject(bucket_, "docs/deep/new.txt"), "12345");
    // The listings cached while the save was pending do not lose it once it is no longer pending.
    root = request("PROPFIND", "/Velmora/", {"Depth: 1"});
    EXPECT_NE(root.body.find("<D:href>/Velmora/docs/</D:href>"), std::string::npos) << root.body;
    folder = request("PROPFIND", "/Velmora/docs/deep/", {"Depth: 1"});
    EXPECT_NE(folder.body.find("<D:href>/Velmora/docs/deep/new.txt</D:href>"), std::string::npos) << folder.body;
}

// Namespace changes meet saves that are still pending, alone and mixed with stored objects. The
// answers are checked while uploads are held, the bucket's final keys after they are released.
TEST_F(WriteBackTest, DeleteMoveAndCopyOfPendingSaves) {
    gate_->holding = true;
    // Written straight into the bucket, past the drive and its gate. The later move of dir/
    // therefore meets one stored file, y.txt, and one pending file, x.txt.
    ASSERT_TRUE(s3().putObject(bucket_, "dir/y.txt", "stored y"));
    for (const char* name : {"del.txt", "mov.txt", "cpy.txt", "dir/x.txt"})
        ASSERT_EQ(request("PUT", std::string("/Velmora/") + name, {}, std::string("content of ") + name).statusLine,
                  "HTTP/1.1 201 Created");
    // Stored after the drive took its own save of mov.txt. The move must carry the pending
    // content, not this text, and must leave no mov.txt in the bucket.
    ASSERT_TRUE(s3().putObject(bucket_, "mov.txt", "an older stored version"));

    EXPECT_EQ(request("DELETE", "/Velmora/del.txt").statusLine, "HTTP/1.1 204 No Content");
    // The pending content must not be served after the delete; the key list at the end also shows
    // that its upload does not bring del.txt back.
    EXPECT_EQ(request("GET", "/Velmora/del.txt").statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(request("MOVE", "/Velmora/mov.txt", {"Destination: /Velmora/moved.txt"}).statusLine,
              "HTTP/1.1 201 Created");
    EXPECT_EQ(request("GET", "/Velmora/moved.txt").body, "content of mov.txt");
    EXPECT_EQ(request("COPY", "/Velmora/cpy.txt", {"Destination: /Velmora/copied.txt"}).statusLine,
              "HTTP/1.1 201 Created");
    // One request has to move both kinds of file: the pending x.txt arrives by its later upload,
    // the stored y.txt keeps the text "stored y".
    EXPECT_EQ(request("MOVE", "/Velmora/dir/", {"Destination: /Velmora/dir2/"}).statusLine, "HTTP/1.1 201 Created");

    releaseAndSettle();
    // The whole list is compared: del.txt, mov.txt and everything under dir/ must be gone, while
    // cpy.txt stays because a copy keeps its source.
    EXPECT_EQ(driveKeys(bucket_),
              (std::vector<std::string>{"copied.txt", "cpy.txt", "dir2/x.txt", "dir2/y.txt", "moved.txt"}));
    EXPECT_EQ(s3().getObject(bucket_, "moved.txt"), "content of mov.txt");
    EXPECT_EQ(s3().getObject(bucket_, "copied.txt"), "content of cpy.txt");
    EXPECT_EQ(s3().getObject(bucket_, "dir2/x.txt"), "content of dir/x.txt");
    EXPECT_EQ(s3().getObject(bucket_, "dir2/y.txt"), "stored y");
}

TEST_F(WriteBackTest, ClearingTheCacheKeepsPendingSaves) {
    gate_->holding = true;
    ASSERT_EQ(request("PUT", "/Velmora/keep.txt", {}, "precious").statusLine, "HTTP/1.1 201 Created");
    // The upload is held, so the bucket has no copy of "precious" at this point. Clearing may not
    // drop it, or the acknowledged save would be lost.
    cache_->clearAll();
    EXPECT_EQ(request("GET", "/Velmora/keep.txt").body, "precious");
    // The cache is asked by the bucket key, without the /Velmora/ that the request path carries.
    EXPECT_TRUE(test::cachedSize(*cache_, "keep.txt"));
    releaseAndSettle();
    EXPECT_EQ(s3().getObject(bucket_, "keep.txt"), "precious");
}

TEST_F(WriteBackTest, EverySaveArrivesAfterAnOutageAndTheLastOfManyWins) {
    gate_->holding = true;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(request("PUT", "/Velmora/outage-" + std::to_string(i) + ".txt", {}, std::to_string(i)).statusLine,
                  "HTTP/1.1 201 Created");
    // Fifty saves of one name pile up during the outage. The bucket must end with the last one, i
    // = 49, so an earlier upload may not finish over a later one.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(request("PUT", "/Velmora/rapid.txt", {}, "save " + std::to_string(i)).statusLine,
                  "HTTP/1.1 201 Created");
    std::this_thread::sleep_for(1500ms);  // a few failed attempts while the bucket is away
    releaseAndSettle();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s3().getObject(bucket_, "outage-" + std::to_string(i) + ".txt"), std::to_string(i));
    EXPECT_EQ(s3().getObject(bucket_, "rapid.txt"), "save 49");
}

}  // namespace
}  // namespace velmora
