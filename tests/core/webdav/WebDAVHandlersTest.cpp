// The WebDAV methods against a real bucket: the signature-checking S3 test server, through a
// running drive (server, handlers, cache and write-back queue) on a loopback port.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <utility>
#include <thread>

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
    // The prefix is matched against raw keys by the bucket, not by folder: "dir" finds both
    // dir/a.txt and dir2/c.txt. The default prefix lists the whole bucket, and only then are the
    // safety-net keys dropped.
    auto keys = test::S3TestServer::instance().listKeys(bucket, prefix);
    std::erase_if(keys, [](const std::string& key) { return key.starts_with(".velmora/"); });
    return keys;
}

using namespace std::chrono_literals;
using test::ParsedResponse;

// Each test gets its own fixture with a bucket and a running drive. Tests put objects straight
// into the bucket through s3(), which the drive does not see happening, and talk to the drive
// through request(). Calling startDrive again in a test swaps the drive and its cache but keeps
// the bucket, so what was uploaded survives and what was only held locally does not.
class DriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s3 = test::S3TestServer::instance();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(s3.available()) << s3.startError();
        // The returned name is kept and used from here on. settingsFor builds on it, so the bucket
        // has to exist before the first startDrive.
        bucket_ = s3.createBucket("webdav");
        startDrive(settingsFor(s3.endpoint()));
    }

    // Returns void because the ASSERT macros leave the function with a plain return. Without a
    // transport the pointer passed on is null; a test that wants to watch or disturb the traffic
    // passes its own and keeps a share of it.
    void startDrive(r2::R2ClientSettings bucket, std::shared_ptr<net::HttpTransport> transport = nullptr) {
        // The old drive is destroyed before the new one is built. Assigning directly would
        // construct the second drive while the first was still running. The old cache object lives
        // on through cache_ until that is reassigned below.
        drive_.reset();
        drive_ = std::make_unique<test::TestDrive>(std::move(bucket), std::move(transport));
        ASSERT_TRUE(drive_->started());
        cache_ = drive_->cache;
    }
    r2::R2ClientSettings settingsFor(const std::string& endpoint, bool encrypted = false) {
        return test::testBucketSettings(bucket_, encrypted, endpoint);
    }
    ParsedResponse request(const std::string& method, const std::string& path,
                           const std::vector<std::string>& headers = {}, const std::string& body = {}) {
        return drive_->request(method, path, headers, body);
    }

    // A PUT is answered before its upload has been carried out, so a test has to wait here before
    // it looks into the bucket for what it saved, and before it replaces the drive.
    void settle() { ASSERT_TRUE(drive_->bridge->uploads()->waitUntilIdle(30s)); }

    test::S3TestServer& s3() { return test::S3TestServer::instance(); }

    // Returns the hrefs in document order, exactly as written in the XML: entities and percent
    // codes are not decoded, so expected values carry both, as in R&amp;D%3C1%3E.txt.
    static std::vector<std::string> hrefs(const std::string& body) {
        std::vector<std::string> out;
        // The regex is a named local because the iterator keeps a pointer to it, and it must
        // outlive the loop.
        std::regex href("<D:href>([^<]*)</D:href>");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), href); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    }

    std::string bucket_;
    std::shared_ptr<cache::FileCache> cache_;
    // Declared last, so it is destroyed first: the drive goes down while the fixture's share of
    // the cache still exists.
    std::unique_ptr<test::TestDrive> drive_;
};

TEST_F(DriveTest, PropfindListsRootFolderAndFile) {
    // Photos/ has a marker object of its own, while Photos/2023/ exists only because a key lies
    // below it. Both have to be listed as folders.
    ASSERT_TRUE(s3().putObject(bucket_, "Photos/", ""));
    ASSERT_TRUE(s3().putObject(bucket_, "Photos/2023/x.jpg", "jpg"));
    ASSERT_TRUE(s3().putObject(bucket_, "a b.txt", "hello"));
    ASSERT_TRUE(s3().putObject(bucket_, "R&D<1>.txt", "x"));

    auto root = request("PROPFIND", "/Velmora/", {"Depth: 1"});
    EXPECT_EQ(root.statusLine, "HTTP/1.1 207 Multi-Status");
    EXPECT_EQ(root.header("Content-Type"), "application/xml; charset=utf-8");
    // The order is by bytes, so capitals come before "a b.txt". An href is escaped twice: the
    // space and angle brackets become percent codes for the URL, then the ampersand, which a URL
    // path may hold, becomes an entity for the XML. The display name below gets the XML step only.
    EXPECT_EQ(hrefs(root.body),
              (std::vector<std::string>{"/Velmora/", "/Velmora/Photos/", "/Velmora/R&amp;D%3C1%3E.txt", "/Velmora/a%20b.txt"}));
    EXPECT_NE(root.body.find("<D:displayname>R&amp;D&lt;1&gt;.txt</D:displayname>"), std::string::npos);
    // This matches the line breaks and indentation too, so a change in the layout of the XML fails
    // here. The length is that of "hello", and the empty resourcetype is what marks a file as
    // opposed to a folder.
    EXPECT_NE(root.body.find("<D:displayname>a b.txt</D:displayname>\n            <D:resourcetype/>\n"
                             "            <D:getcontentlength>5</D:getcontentlength>"),
              std::string::npos);
    // The closing tag is 16 characters long, so finding it at size - 16 means that the body ends
    // with it and nothing follows, not even a newline.
    EXPECT_EQ(root.body.rfind("</D:multistatus>"), root.body.size() - 16);

    EXPECT_EQ(hrefs(request("PROPFIND", "/", {"Depth: 0"}).body), (std::vector<std::string>{"/"}));
    struct Case {
        const char* path;
        const char* depth;
        std::vector<std::string> hrefs;
    };
    // A folder asked for without its slash is answered with it, Depth 0 leaves the children out,
    // and Depth 1 on a file gives just the file.
    const Case cases[] = {
        {"/Velmora/Photos", "1", {"/Velmora/Photos/", "/Velmora/Photos/2023/"}},
        {"/Velmora/Photos/", "0", {"/Velmora/Photos/"}},
        {"/Velmora/Photos/2023/x.jpg", "1", {"/Velmora/Photos/2023/x.jpg"}},
    };
    for (const auto& c : cases) {
        auto response = request("PROPFIND", c.path, {std::string("Depth: ") + c.depth});
        EXPECT_EQ(response.statusLine, "HTTP/1.1 207 Multi-Status") << c.path;
        EXPECT_EQ(hrefs(response.body), c.hrefs) << c.path;
    }
    EXPECT_EQ(request("PROPFIND", "/Velmora/missing.txt").statusLine, "HTTP/1.1 404 Not Found");
    // Here the parent folder does not exist either, which must still be a plain 404.
    EXPECT_EQ(request("PROPFIND", "/Velmora/nowhere/deep.txt").statusLine, "HTTP/1.1 404 Not Found");
}

// The real transport, recording the listing requests that reach the bucket, and able to cut
// object downloads short (the network failing in the middle of a body).
class TappedTransport final : public net::HttpTransport {
public:
    // Runs for every request the drive sends to the bucket. Listings are recorded, other GETs with
    // a sink may get a cutting sink wrapped round theirs, and everything then goes on to the real
    // transport. The URL is read first because the request is moved away at the end.
    Result<net::TransportResponse> send(net::TransportRequest request) override {
        bool listing = request.url.find("list-type=2") != std::string::npos;
        if (request.method == "GET" && listing) {
            // The drive may send from its own threads while the test thread calls take(), so the
            // list is touched only under the mutex.
            std::lock_guard lock(mutex_);
            listings_.push_back(request.url.substr(request.url.find('?')));
        }
        // Listings are left out, so a cut leaves the drive able to look the file up and hits only
        // the body that follows.
        if (request.method == "GET" && !listing && request.sink && cutAfter > 0) {
            // The count sits behind a shared pointer because the lambda is not mutable and its
            // captures are const; it also keeps copies of the sink counting together.
            auto delivered = std::make_shared<std::size_t>(0);
            // The old sink is moved into the lambda before the lambda is assigned over it, so the
            // wrapper can call what it replaces. The limit is read once: changing cutAfter later
            // does not affect a download already under way.
            request.sink = [inner = std::move(request.sink), delivered, limit = cutAfter.load()](
                               std::span<const std::uint8_t> piece) -> Status {
                *delivered += piece.size();
                // The piece that crosses the limit is refused whole, so at most limit bytes get
                // through. With a limit of 100 and pieces of 60, the first is delivered and the
                // second, reaching 120, fails. The error is worded like a receive failure from
                // curl, as the drive would get from a dropped connection.
                if (*delivered > limit) return Error{"curl", 56, "Failure when receiving data from the peer"};
                return inner(piece);
            };
        }
        return real_.send(std::move(request));
    }
    // Atomic because the test changes it while the drive's threads may be reading it.
    std::atomic<std::size_t> cutAfter{0};  // 0: never
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        // Leaves the list empty, so the next call reports only the listings made since this one.
        return std::exchange(listings_, {});
    }

private:
    net::CurlHttpTransport real_;
    std::mutex mutex_;
    std::vector<std::string> listings_;
};

TEST_F(DriveTest, PropfindOfAFolderWithItsSlashNeedsOnlyItsOwnListing) {
    ASSERT_TRUE(s3().putObject(bucket_, "Photos/x.jpg", "jpg"));
    ASSERT_TRUE(s3().putObject(bucket_, "Photos/2023/y.jpg", "jpg"));
    ASSERT_TRUE(s3().putObject(bucket_, "Empty/", ""));
    ASSERT_TRUE(s3().putObject(bucket_, "root.txt", "r"));
    auto counter = std::make_shared<TappedTransport>();
    // Replaces the drive SetUp started, so the only listings recorded are those caused by the
    // requests below.
    startDrive(settingsFor(s3().endpoint()), counter);

    auto photos = request("PROPFIND", "/Velmora/Photos/", {"Depth: 1"});
    EXPECT_EQ(photos.statusLine, "HTTP/1.1 207 Multi-Status");
    EXPECT_EQ(hrefs(photos.body),
              (std::vector<std::string>{"/Velmora/Photos/", "/Velmora/Photos/2023/", "/Velmora/Photos/x.jpg"}));
    auto asked = counter->take();
    // Fatal, because the next line indexes the first entry.
    ASSERT_EQ(asked.size(), 1u);
    // The single listing is the folder's own: the prefix is Photos/ with its slash encoded. A
    // lookup in the parent first would have shown up as a second request.
    EXPECT_NE(asked[0].find("prefix=Photos%2F"), std::string::npos) << asked[0];

    // A folder that is only its marker, and one that does not exist, are still answered right
    // (the parent's listing decides when the folder's own shows nothing).
    EXPECT_EQ(hrefs(request("PROPFIND", "/Velmora/Empty/", {"Depth: 1"}).body),
              (std::vector<std::string>{"/Velmora/Empty/"}));
    EXPECT_EQ(request("PROPFIND", "/Velmora/Nothing/", {"Depth: 1"}).statusLine, "HTTP/1.1 404 Not Found");
    // This folder has no marker; the key Photos/2023/y.jpg alone makes it exist.
    EXPECT_EQ(request("PROPFIND", "/Velmora/Photos/2023/", {"Depth: 0"}).statusLine, "HTTP/1.1 207 Multi-Status");
}

TEST_F(DriveTest, PropfindReusesAListingForTenSecondsAndShowsItsOwnChangesInIt) {
    ASSERT_TRUE(s3().putObject(bucket_, "one.txt", "1"));
    // Two entries: the root itself and one.txt.
    EXPECT_EQ(hrefs(request("PROPFIND", "/Velmora/").body).size(), 2u);
    ASSERT_TRUE(s3().putObject(bucket_, "two.txt", "2"));
    EXPECT_EQ(hrefs(request("PROPFIND", "/Velmora/").body).size(), 2u);  // still the cached listing
    // A folder this drive makes is patched into the listing it holds: shown at once, without a
    // new listing (another device's file comes with the next one).
    EXPECT_EQ(request("MKCOL", "/Velmora/New%20Folder").statusLine, "HTTP/1.1 201 Created");
    // That two.txt is absent is part of the check: it is in the bucket by now, so its appearance
    // would mean a new listing had been made. This holds only while the requests of this test fall
    // within the ten seconds.
    EXPECT_EQ(hrefs(request("PROPFIND", "/Velmora/").body),
              (std::vector<std::string>{"/Velmora/", "/Velmora/New%20Folder/", "/Velmora/one.txt"}));
    // There is no settle() before this: unlike a saved file, a new folder's marker is in the
    // bucket when the request has been answered.
    EXPECT_TRUE(s3().objectExists(bucket_, "New Folder/"));
}

TEST_F(DriveTest, AnUncachedFileIsPassedOnWhileItDownloadsAndOnlyAWholeOneIsCached) {
    std::string content(3u << 20, '\0');
    // The bytes vary with their position (byte 0 is 0, byte 1 is 7919 >> 5 = 247), so the
    // comparisons below check content and not just length.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
    const std::string end = "--the end--";
    // Overwrites the last bytes instead of appending, so the size stays at exactly 3 MiB. The
    // marker lets the client below recognise the last byte without waiting for the connection to
    // close.
    content.replace(content.size() - end.size(), end.size(), end);
    ASSERT_TRUE(s3().putObject(bucket_, "video.bin", content));
    auto tap = std::make_shared<TappedTransport>();
    startDrive(settingsFor(s3().endpoint()), tap);

    // Cut in the middle: the answer has started, so the client gets a body shorter than its
    // Content-Length (what arrived is the object's beginning), and nothing is cached.
    tap->cutAfter = (3u << 20) / 2;
    auto cut = request("GET", "/Velmora/video.bin");
    EXPECT_EQ(cut.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(cut.header("Content-Length"), std::to_string(content.size()));
    EXPECT_GT(cut.body.size(), 0u);
    EXPECT_LT(cut.body.size(), content.size());
    // Compared with as much of the object as arrived, since the exact cut depends on the size of
    // the pieces. The two size checks above rule out an empty and a complete body.
    EXPECT_EQ(cut.body, content.substr(0, cut.body.size()));
    EXPECT_FALSE(test::cachedSize(*cache_, "video.bin"));

    // Whole: by the time the client has the last byte, the cache has the file.
    tap->cutAfter = 0;
    // A raw client is used because it stops reading at the end marker. The cache is then checked
    // right at that moment, before anything else could give the drive time to finish.
    test::RawClient client(drive_->port());
    ASSERT_TRUE(client.send("GET /Velmora/video.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string raw = client.readUntil(end, 60000);
    EXPECT_EQ(test::cachedSize(*cache_, "video.bin"), content.size());
    auto whole = test::parseResponse(raw);
    EXPECT_EQ(whole.statusLine, "HTTP/1.1 200 OK");
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(whole.body == content);
    tap->cutAfter = 1;  // from now on the bucket could not deliver it: the cache does
    // With a limit of one byte a fetch from the bucket could not give the whole body, so a full
    // match shows that it came from the cache.
    EXPECT_TRUE(request("GET", "/Velmora/video.bin").body == content);
}

// The bucket's connection drops in the middle of an uncached download. A client that had the head
// sees the answer broken off (short of its Content-Length, the connection closed), never what
// looks like a whole file; a sealed file, held back until its tag verified, is refused. Nothing of
// it is cached, and once the bucket delivers again the whole file is served.
TEST_F(DriveTest, ADownloadTheBucketBreaksOffReachesTheClientBrokenAndNothingOfItIsCached) {
    std::string content(3u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
    struct Case {
        const char* name;
        bool sealed;
        const char* answered;  // the status line the client gets
        const char* file;      // its own, so no round starts from what another left in the bucket
    };
    const Case cases[] = {
        {"plain", false, "HTTP/1.1 200 OK", "broken.bin"},
        {"sealed", true, "HTTP/1.1 502 Bad Gateway", "sealed.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the fault a round that ended early may have left, as the upload below needs a
        // working bucket.
        ASSERT_TRUE(s3().resetFaults(bucket_));
        startDrive(settingsFor(s3().endpoint(), c.sealed));
        ASSERT_EQ(request("PUT", std::string("/Velmora/") + c.file, {}, content).statusLine, "HTTP/1.1 201 Created");
        // The upload has to be finished before the drive is replaced, since the next drive can get
        // the file only from the bucket.
        settle();
        startDrive(settingsFor(s3().endpoint(), c.sealed));  // a cache without the file
        // Past the first megabyte, so part of a plain body has reached the client.
        ASSERT_TRUE(s3().setFaults(bucket_, {.cutReadsAfterBytes = (3 << 20) / 2}));

        test::RawClient client(drive_->port());
        ASSERT_TRUE(client.send(std::string("GET /Velmora/") + c.file + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // Reads on until the connection ends, not until Content-Length is reached, which the plain
        // case never does.
        auto answer = test::parseResponse(client.readAll(60000));
        EXPECT_EQ(answer.statusLine, c.answered);
        if (!c.sealed) {
            EXPECT_EQ(answer.header("Content-Length"), std::to_string(content.size()));
            EXPECT_GT(answer.body.size(), 0u);
            EXPECT_LT(answer.body.size(), content.size());
            EXPECT_TRUE(answer.body == content.substr(0, answer.body.size()));
            char probe = 0;
            // recv gives 0 only when the peer has closed its side. If the connection were still
            // open, MSG_DONTWAIT would make it return -1 at once where a plain read would hang.
            EXPECT_EQ(::recv(client.fd(), &probe, 1, MSG_DONTWAIT), 0) << "the broken answer's connection is closed";
        }
        EXPECT_FALSE(test::cachedSize(*cache_, c.file));

        ASSERT_TRUE(s3().resetFaults(bucket_));
        // The same drive is asked again, so the failed download must not have left anything behind
        // that spoils the next one.
        EXPECT_TRUE(request("GET", std::string("/Velmora/") + c.file).body == content);
    }
}

TEST_F(DriveTest, UnreachableBucketAnswersAsDescribed) {
    // A loopback port where no server is expected, so requests to the bucket fail without leaving
    // the machine.
    startDrive(settingsFor("http://127.0.0.1:9"));
    // Nothing here is known: the answer says the bucket failed, never that the file is missing.
    EXPECT_EQ(request("PROPFIND", "/Velmora/").statusLine, "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(request("PROPFIND", "/Velmora/a.txt").statusLine, "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(request("GET", "/Velmora/a.txt").statusLine, "HTTP/1.1 502 Bad Gateway");
    // Capturing starts before the PUT because the upload is tried in the background and its
    // message may be printed at any moment after the save.
    testing::internal::CaptureStdout();
    EXPECT_EQ(request("PUT", "/Velmora/a.txt", {}, "saved offline").statusLine, "HTTP/1.1 201 Created");
    // The saved file is read back and listed from what the drive holds itself, although the same
    // requests failed with 502 before the save. The listed length 13 is that of "saved offline".
    auto got = request("GET", "/Velmora/a.txt");
    EXPECT_EQ(got.body, "saved offline");
    auto listed = request("PROPFIND", "/Velmora/a.txt");
    EXPECT_NE(listed.body.find("<D:getcontentlength>13</D:getcontentlength>"), std::string::npos);
    // Gives the queue time for a first attempt, whose failure prints the message looked for below.
    // settle() would not do here, as the upload cannot succeed and the queue would not become
    // idle.
    std::this_thread::sleep_for(300ms);
    drive_->bridge->stop(0ms);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Could not upload a.txt (saves wait and are retried): The bucket's endpoint cannot be reached"),
              std::string::npos)
        << out;
}

TEST_F(DriveTest, GetAndHeadFromBucketThenFromCache) {
    std::string content;
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(s3().putObject(bucket_, "docs/file.txt", content));

    // Asked first, while nothing is cached, so this range has to come from the bucket. Both ends
    // count: 0-99 is 100 bytes.
    auto ranged = request("GET", "/Velmora/docs/file.txt", {"Range: bytes=0-99"});
    EXPECT_EQ(ranged.statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(ranged.header("Content-Range"), "bytes 0-99/1000");
    EXPECT_EQ(ranged.body, content.substr(0, 100));
    EXPECT_FALSE(test::cachedSize(*cache_, "docs/file.txt"));  // ranged fetches are not cached

    auto head = request("HEAD", "/Velmora/docs/file.txt");
    EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(head.header("Content-Length"), "1000");
    EXPECT_EQ(head.body, "");
    EXPECT_FALSE(test::cachedSize(*cache_, "docs/file.txt"));  // a HEAD fetches no content

    // The first full GET, which puts the file in the cache; the ranges that follow are answered
    // with it there.
    auto whole = request("GET", "/Velmora/docs/file.txt");
    EXPECT_EQ(whole.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(whole.header("Content-Type"), "text/plain");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.body, content);
    struct Case {
        const char* range;
        const char* contentRange;
        std::size_t start, length;
    };
    // An open end runs to the last byte, 999. "-100" means the last 100 bytes, so it starts at
    // 900; "-5000" is longer than the file and becomes all of it; an end of 2000 is pulled back to
    // 999, which leaves 10 bytes from 990.
    const Case cases[] = {
        {"bytes=900-", "bytes 900-999/1000", 900, 100},
        {"bytes=-100", "bytes 900-999/1000", 900, 100},
        {"bytes=-5000", "bytes 0-999/1000", 0, 1000},
        {"bytes=990-2000", "bytes 990-999/1000", 990, 10},
        {"bytes=-0", "bytes 1000-999/1000", 1000, 0},
    };
    for (const auto& c : cases) {
        auto response = request("GET", "/Velmora/docs/file.txt", {std::string("Range: ") + c.range});
        EXPECT_EQ(response.statusLine, "HTTP/1.1 206 Partial Content") << c.range;
        EXPECT_EQ(response.header("Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(response.body, content.substr(c.start, c.length)) << c.range;
    }
    // A HEAD with a range announces the length of the part, not of the file, and still sends no
    // body.
    auto headRange = request("HEAD", "/Velmora/docs/file.txt", {"Range: bytes=0-99"});
    EXPECT_EQ(headRange.header("Content-Length"), "100");
    EXPECT_EQ(headRange.body, "");
    EXPECT_EQ(request("GET", "/Velmora/docs/missing.txt").statusLine, "HTTP/1.1 404 Not Found");
}

TEST_F(DriveTest, PutStoresExactBytesAndUploadsThem) {
    // Content that looks chunk-coded is still stored as sent.
    const std::string lookalike = "5\r\nhello\r\n0\r\n\r\n";
    ASSERT_EQ(request("MKCOL", "/Velmora/notes/").statusLine, "HTTP/1.1 201 Created");
    EXPECT_EQ(request("PUT", "/Velmora/notes/chunky.txt", {}, lookalike).statusLine, "HTTP/1.1 201 Created");
    EXPECT_EQ(request("PUT", "/Velmora/empty.bin", {}, "").statusLine, "HTTP/1.1 201 Created");
    // Read and listed before settle(): a save has to be visible on the drive at once, whether or
    // not its upload has happened.
    EXPECT_EQ(request("GET", "/Velmora/notes/chunky.txt").body, lookalike);
    auto listed = request("PROPFIND", "/Velmora/notes/", {"Depth: 1"});
    EXPECT_EQ(hrefs(listed.body), (std::vector<std::string>{"/Velmora/notes/", "/Velmora/notes/chunky.txt"}));
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "notes/chunky.txt"), lookalike);
    EXPECT_EQ(s3().getObject(bucket_, "empty.bin"), "");
    // Replacing a file through PUT is answered with 201 as well, the same as creating it.
    EXPECT_EQ(request("PUT", "/Velmora/notes/chunky.txt", {}, "again").statusLine, "HTTP/1.1 201 Created");
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "notes/chunky.txt"), "again");
}

TEST_F(DriveTest, ChunkedPutCutShortIsNotStored) {
    {
        test::RawClient client(drive_->port());
        // One complete chunk is sent, but the closing chunk of size zero never comes. Ending the
        // sending side then tells the server that no more will follow, so it must treat the body
        // as incomplete although every byte so far was well formed.
        client.send("PUT /Velmora/cut.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
        client.finishSending();
        client.readAll();
    }
    // If the fragment had been queued after all, it would be in the bucket after this wait, so its
    // absence there means something. The GET below covers the drive's own copy.
    settle();
    EXPECT_FALSE(s3().objectExists(bucket_, "cut.txt"));
    EXPECT_EQ(request("GET", "/Velmora/cut.txt").statusLine, "HTTP/1.1 404 Not Found");
}

TEST_F(DriveTest, DeleteFilesAndWholeFolders) {
    // dir2 shares its first letters with dir/ and has no marker, so it tests both that deleting
    // dir/ stops at the slash and that a folder known only by its contents can be deleted. Had
    // dir/ taken it along, its own DELETE would answer 404.
    for (const char* key : {"keep.txt", "gone.txt", "dir/", "dir/a.txt", "dir/sub/", "dir/sub/b.txt", "dir2/c.txt"})
        ASSERT_TRUE(s3().putObject(bucket_, key, "x"));
    EXPECT_EQ(request("GET", "/Velmora/gone.txt").body, "x");  // now cached too
    EXPECT_EQ(request("DELETE", "/Velmora/gone.txt").statusLine, "HTTP/1.1 204 No Content");
    // Asked before settle(): the file is hidden from the moment its delete is answered, even if
    // the bucket still holds it and the cache had a copy.
    EXPECT_EQ(request("GET", "/Velmora/gone.txt").statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(request("DELETE", "/Velmora/never-there.txt").statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(request("DELETE", "/Velmora/dir/").statusLine, "HTTP/1.1 204 No Content");
    EXPECT_EQ(request("DELETE", "/Velmora/dir2").statusLine, "HTTP/1.1 204 No Content");  // folder without slash
    // The folders are gone from the bucket at their answers; the file once its delete is carried out.
    EXPECT_EQ(driveKeys(bucket_, "dir"), (std::vector<std::string>{}));
    settle();
    EXPECT_EQ(driveKeys(bucket_), (std::vector<std::string>{"keep.txt"}));
    // The root cannot be deleted; the check after it shows that the refusal came before anything
    // was removed.
    EXPECT_EQ(request("DELETE", "/Velmora/").statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(driveKeys(bucket_), (std::vector<std::string>{"keep.txt"}));
}

TEST_F(DriveTest, MoveAndCopyFilesAndFolders) {
    // Each object's content is its own key, so after several moves and copies the content still
    // tells where a file started.
    for (const char* key : {"a.txt", "src/", "src/one.txt", "src/deep/two.txt", "taken.txt", "busy/x.txt"})
        ASSERT_TRUE(s3().putObject(bucket_, key, key));
    EXPECT_EQ(request("GET", "/Velmora/a.txt").body, "a.txt");  // cached under the old key

    // Destination may be a full URL, as here, or a bare path, as below. Only its path shows in the
    // result, with %20 decoded to a space.
    auto moved = request("MOVE", "/Velmora/a.txt", {"Destination: http://localhost:9876/Velmora/b%20c.txt"});
    EXPECT_EQ(moved.statusLine, "HTTP/1.1 201 Created");
    EXPECT_EQ(request("GET", "/Velmora/a.txt").statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(request("GET", "/Velmora/b%20c.txt").body, "a.txt");

    // "Overwrite: F" forbids replacing, not moving: the target is free, so this succeeds. The
    // source is named without its slash and is still taken as a folder.
    EXPECT_EQ(request("MOVE", "/Velmora/src", {"Destination: /Velmora/dst/", "Overwrite: F"}).statusLine,
              "HTTP/1.1 201 Created");
    EXPECT_EQ(request("MOVE", "/Velmora/b%20c.txt", {"Destination: /Velmora/taken.txt", "Overwrite: F"}).statusLine,
              "HTTP/1.1 412 Precondition Failed");
    // busy/ has no marker, yet the key below it is enough for the folder to count as taken.
    EXPECT_EQ(request("MOVE", "/Velmora/dst/", {"Destination: /Velmora/busy/", "Overwrite: F"}).statusLine,
              "HTTP/1.1 412 Precondition Failed");
    EXPECT_EQ(request("COPY", "/Velmora/dst/", {"Destination: /Velmora/copy/"}).statusLine, "HTTP/1.1 201 Created");
    // Without an Overwrite header an existing target is replaced, and the answer is 204 where a
    // new target gives 201.
    EXPECT_EQ(request("COPY", "/Velmora/b%20c.txt", {"Destination: /Velmora/taken.txt"}).statusLine,
              "HTTP/1.1 204 No Content");
    EXPECT_EQ(request("MOVE", "/Velmora/nothing.txt", {"Destination: /Velmora/x.txt"}).statusLine,
              "HTTP/1.1 404 Not Found");
    EXPECT_EQ(request("MOVE", "/Velmora/taken.txt").statusLine, "HTTP/1.1 400 Bad Request");

    // Read without settle(), so moves and copies must already be in the bucket. The marker src/
    // has travelled along as dst/ and copy/, while deep/ had none and has not been given one.
    EXPECT_EQ(driveKeys(bucket_),
              (std::vector<std::string>{"b c.txt", "busy/x.txt", "copy/", "copy/deep/two.txt", "copy/one.txt", "dst/",
                                        "dst/deep/two.txt", "dst/one.txt", "taken.txt"}));
    // The content went from a.txt to "b c.txt" by the move and on to taken.txt by the copy.
    EXPECT_EQ(s3().getObject(bucket_, "taken.txt"), "a.txt");
    EXPECT_EQ(s3().getObject(bucket_, "copy/deep/two.txt"), "src/deep/two.txt");
}

TEST_F(DriveTest, LockAndUnlock) {
    ASSERT_TRUE(s3().putObject(bucket_, "remote.txt", "r"));
    EXPECT_EQ(request("PUT", "/Velmora/local.txt", {}, "l").statusLine, "HTTP/1.1 201 Created");
    // Without a body (and without an If header to refresh) a LOCK asks for an exclusive lock; an
    // existing file answers 200, a name that is not there yet is made and answers 201.
    auto local = request("LOCK", "/Velmora/local.txt");
    EXPECT_EQ(local.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(request("LOCK", "/Velmora/unmapped.txt").statusLine, "HTTP/1.1 201 Created");
    auto remote = request("LOCK", "/Velmora/remote.txt");
    EXPECT_EQ(remote.statusLine, "HTTP/1.1 200 OK");
    std::string token = remote.header("Lock-Token");
    // The header value carries the token in angle brackets. Requiring more than two characters
    // makes sure there is something between them, and that size - 2 below cannot wrap round.
    ASSERT_GT(token.size(), 2u);
    // The body names the same token without the brackets; UNLOCK gets it back with them, just as
    // the header gave it.
    EXPECT_NE(remote.body.find("<D:href>" + token.substr(1, token.size() - 2) + "</D:href>"), std::string::npos);
    EXPECT_NE(token, local.header("Lock-Token"));
    EXPECT_EQ(request("UNLOCK", "/Velmora/remote.txt", {"Lock-Token: " + token}).statusLine, "HTTP/1.1 204 No Content");
}

TEST_F(DriveTest, EncryptedDriveListsContentSizesAndRoundTrips) {
    // Same bucket, new drive with encryption on; the plain drive from SetUp is gone before
    // anything is saved.
    startDrive(settingsFor(s3().endpoint(), true));
    ASSERT_EQ(request("PUT", "/Velmora/secret.txt", {}, "top secret").statusLine, "HTTP/1.1 201 Created");
    settle();
    auto stored = s3().getObject(bucket_, "secret.txt");
    ASSERT_TRUE(stored);
    // The content is 10 bytes and the stored object 38, which is why the size the listing shows
    // cannot simply be the bucket's.
    EXPECT_EQ(stored->size(), 10u + 28u);
    EXPECT_EQ(stored->find("top secret"), std::string::npos);
    // Drops the local copy, so the answers below are worked out from the encrypted object. It has
    // to come after settle(), when the bucket has the file.
    cache_->clearAll();
    auto listed = request("PROPFIND", "/Velmora/", {"Depth: 1"});
    EXPECT_NE(listed.body.find("<D:getcontentlength>10</D:getcontentlength>"), std::string::npos) << listed.body;
    // The range counts in the decrypted content: in "top secret" the bytes 4 to 9 are "secret".
    auto ranged = request("GET", "/Velmora/secret.txt", {"Range: bytes=4-9"});
    EXPECT_EQ(ranged.statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(ranged.body, "secret");
    EXPECT_EQ(request("GET", "/Velmora/secret.txt").body, "top secret");
}

}  // namespace
}  // namespace velmora
