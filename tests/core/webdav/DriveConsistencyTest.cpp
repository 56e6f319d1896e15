// What the drive serves when things change around it: another device, a stalled or refused
// bucket, a switch of bucket, concurrent changes of one key. Against the signature-checking S3
// test server, through a running drive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "core/util/FileIO.h"
#include "support/CacheFiles.h"
#include "support/InterposingTransport.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"
#include "support/TestEnvironment.h"
#include "support/ManualClock.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::ParsedResponse;

// A file that can't be read yields a marker text instead of an exception, so a comparison with the
// expected content fails and prints that marker.
std::string readText(const std::filesystem::path& path) {
    auto bytes = fileio::readFile(path);
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

// The key is compared with the end of the URL, and listings, which are GETs too, are told apart by
// their list-type parameter. Pass the key with a leading slash, otherwise "a.txt" would also match
// "data.txt". The size check comes first because the unsigned subtraction after it would wrap for
// a URL shorter than the key.
bool isObjectGet(const net::TransportRequest& request, const std::string& key) {
    return request.method == "GET" && request.url.find("list-type") == std::string::npos &&
           request.url.size() >= key.size() && request.url.compare(request.url.size() - key.size(), key.size(), key) == 0;
}

// The root directory, clock and transport outlive a single drive, so calling start() again acts as
// a restart on the same local state. drive_ is declared last and is therefore destroyed first,
// while the members it was built from still exist.
class DriveConsistencyTest : public ::testing::Test {
public:
    // A failed assertion here keeps the test body from running. Tests address the bucket by the
    // name that createBucket returns, not by the argument given to it.
    void SetUp() override {
        ASSERT_TRUE(s3().available()) << s3().startError();
        bucket_ = s3().createBucket("consistency");
        start();
    }
    // Without arguments this starts on the fixture's own bucket and root, which is how tests
    // restart the drive. Another bucket with the same root is a switch of bucket; another root is
    // a drive with no earlier local state.
    void start(std::optional<std::string> bucket = std::nullopt, std::filesystem::path root = {}) {
        // The old drive has to be gone before the new one is built. The assignment below would
        // otherwise construct the second while the first still runs on the same root.
        drive_.reset();
        drive::DriveState::Options options;
        options.clock = clock_;
        options.hostName = "testhost";
        drive_ = std::make_unique<test::TestDrive>(test::testBucketSettings(bucket.value_or(bucket_)), transport_,
                                                   root.empty() ? root_ : root, options);
        ASSERT_TRUE(drive_->started());
    }
    ParsedResponse request(const std::string& method, const std::string& path,
                           const std::vector<std::string>& headers = {}, const std::string& body = {}) {
        return drive_->request(method, path, headers, body);
    }
    // The status after "HTTP/1.1 "; a missing answer is a failure of the test, not an exception
    // (which would unwind past a test's running threads and end the whole program).
    static std::string status(const ParsedResponse& r) {
        // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 201 Created" gives "201 Created", and
        // a line of nine characters or fewer has no status to return.
        if (r.statusLine.size() <= 9) {
            ADD_FAILURE() << "no status line in the answer: \"" << r.statusLine << "\"";
            return "";
        }
        return r.statusLine.substr(9);
    }
    // A PUT is answered before its upload has run, so tests call this before they look into the
    // bucket. It needs every pending save to be able to finish: with one that is held or keeps
    // being refused it runs into its 30 seconds and fails.
    void settle() { ASSERT_TRUE(drive_->bridge->uploads()->waitUntilIdle(30s)); }
    // The drive reads its time from this clock, so a listing grows stale at once, without a real
    // wait.
    void ageListings() { clock_->advance(11s); }
    // Returns the state at the moment of the call; code that waits for a change has to call it
    // again.
    drive::DriveReport report() { return drive_->bridge->report(); }
    static test::S3TestServer& s3() { return test::S3TestServer::instance(); }

    std::string bucket_;
    std::filesystem::path root_ = test::makeTempDirectory("consistency");
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    std::shared_ptr<test::InterposingTransport> transport_ = std::make_shared<test::InterposingTransport>();
    std::unique_ptr<test::TestDrive> drive_;
};

// --- Another device ---

TEST_F(DriveConsistencyTest, AChangeMadeElsewhereIsSeenByGetAndPropfindAlikeOnceTheListingAges) {
    ASSERT_TRUE(s3().putObject(bucket_, "docs/report.txt", "version one"));
    EXPECT_EQ(request("PROPFIND", "/Velmora/docs/", {"Depth: 1"}).statusLine, "HTTP/1.1 207 Multi-Status");
    EXPECT_EQ(request("GET", "/Velmora/docs/report.txt").body, "version one");

    ASSERT_TRUE(s3().putObject(bucket_, "docs/report.txt", "version two, from another device"));
    // While the listing is fresh both answers come from it and agree, without asking the bucket.
    transport_->clear();
    EXPECT_EQ(request("GET", "/Velmora/docs/report.txt").body, "version one");
    // The content length tells the versions apart: "version one" has 11 bytes, and the text from
    // the other device has 32.
    EXPECT_NE(request("PROPFIND", "/Velmora/docs/", {"Depth: 1"}).body.find("<D:getcontentlength>11<"),
              std::string::npos);
    // The log was cleared just before the two requests, so an empty log shows that neither of them
    // reached the bucket.
    EXPECT_TRUE(transport_->requests().empty());

    ageListings();
    EXPECT_NE(request("PROPFIND", "/Velmora/docs/", {"Depth: 1"}).body.find("<D:getcontentlength>32<"),
              std::string::npos);
    // The cache still holds version one at this point, so GET has to notice that the renewed
    // listing no longer matches it and fetch the object again. The check after this one looks into
    // the cache itself, because a right answer alone would not show that the old copy was
    // replaced.
    EXPECT_EQ(request("GET", "/Velmora/docs/report.txt").body, "version two, from another device");
    EXPECT_EQ(test::cachedBytes(*drive_->cache, "docs/report.txt"), "version two, from another device");
}

// No PROPFIND is sent in this test, so no listing can vouch for the cached copy and each GET has
// to ask the bucket. An unchanged object costs one request without its 100000 bytes being sent
// again; a changed one brings the new body, and a deleted one ends in 404.
TEST_F(DriveConsistencyTest, WithoutAFreshListingACachedReadCostsOneConditionalRequest) {
    ASSERT_TRUE(s3().putObject(bucket_, "a.bin", std::string(100000, 'a')));
    EXPECT_EQ(request("GET", "/Velmora/a.bin").body.size(), 100000u);
    transport_->clear();
    EXPECT_EQ(request("GET", "/Velmora/a.bin").body.size(), 100000u);
    EXPECT_EQ(transport_->requests().size(), 1u);  // answered 304

    ASSERT_TRUE(s3().putObject(bucket_, "a.bin", "changed"));
    EXPECT_EQ(request("GET", "/Velmora/a.bin").body, "changed");
    ASSERT_TRUE(s3().deleteObject(bucket_, "a.bin"));
    EXPECT_EQ(status(request("GET", "/Velmora/a.bin")), "404 Not Found");
    // The 404 must also remove the cached copy, or the deleted file could be served again later.
    EXPECT_FALSE(test::cachedBytes(*drive_->cache, "a.bin"));
}

// The first GET records which version this computer knows. The save is acknowledged with 201
// before the bucket is compared with that version, so the conflict shows up during the upload and
// in the report, not in the answer to the PUT.
TEST_F(DriveConsistencyTest, ASaveOverAnotherDevicesChangeBecomesAConflictCopyAndBothStay) {
    ASSERT_TRUE(s3().putObject(bucket_, "notes/plan.txt", "original"));
    EXPECT_EQ(request("GET", "/Velmora/notes/plan.txt").body, "original");  // what this computer saw
    ASSERT_TRUE(s3().putObject(bucket_, "notes/plan.txt", "other device's edit"));

    EXPECT_EQ(status(request("PUT", "/Velmora/notes/plan.txt", {}, "this computer's edit")), "201 Created");
    settle();
    auto keys = s3().listKeys(bucket_, "notes/");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(s3().getObject(bucket_, "notes/plan.txt"), "other device's edit");
    // The inserted text goes between the stem and the extension and ends with the host name that
    // start() sets in the options.
    std::regex copyName(R"(notes/plan \(conflicted copy \d{4}-\d\d-\d\d \d{6} testhost\)\.txt)");
    // Picks whichever key is not the original name, so the check does not depend on the order of
    // the listing.
    const std::string& copy = keys[0] == "notes/plan.txt" ? keys[1] : keys[0];
    EXPECT_TRUE(std::regex_match(copy, copyName)) << copy;
    EXPECT_EQ(s3().getObject(bucket_, copy), "this computer's edit");
    EXPECT_EQ(report().conflictCopies, std::vector<std::string>{copy});
    // The drive serves the bucket's version under the name again.
    ageListings();
    EXPECT_EQ(request("GET", "/Velmora/notes/plan.txt").body, "other device's edit");
}

// The drive knew a version that is gone by the time of the save. Nothing in the bucket would be
// overwritten, so the save goes up under its own name and no conflict copy is made.
TEST_F(DriveConsistencyTest, ASaveOfAFileDeletedElsewhereWritesItAgain) {
    ASSERT_TRUE(s3().putObject(bucket_, "revived.txt", "original"));
    EXPECT_EQ(request("GET", "/Velmora/revived.txt").body, "original");
    ASSERT_TRUE(s3().deleteObject(bucket_, "revived.txt"));
    EXPECT_EQ(status(request("PUT", "/Velmora/revived.txt", {}, "edited")), "201 Created");
    settle();
    EXPECT_EQ(s3().listKeys(bucket_), std::vector<std::string>{"revived.txt"});
    EXPECT_EQ(s3().getObject(bucket_, "revived.txt"), "edited");
    EXPECT_TRUE(report().conflictCopies.empty());
}

TEST_F(DriveConsistencyTest, AChangeRightBeforeTheWriteIsCaughtByTheConditionalPut) {
    ASSERT_TRUE(s3().putObject(bucket_, "race.txt", "original"));
    EXPECT_EQ(request("GET", "/Velmora/race.txt").body, "original");
    // Another device writes while the drive's upload is on its way.
    std::atomic<bool> done{false};
    // The hook runs before a request is sent: nullopt lets it go on to the server, while a
    // returned result would be the answer in its place. The exchange makes the foreign write
    // happen at the first PUT alone, so the later PUT that stores the conflict copy does not
    // trigger another.
    transport_->setBefore([&](net::TransportRequest& r) -> std::optional<Result<net::TransportResponse>> {
        if (r.method == "PUT" && !done.exchange(true)) (void)s3().putObject(bucket_, "race.txt", "other device");
        return std::nullopt;
    });
    EXPECT_EQ(status(request("PUT", "/Velmora/race.txt", {}, "mine")), "201 Created");
    settle();
    // The other device's write landed after the drive had decided to upload, so a check made
    // beforehand can't see it. The bucket itself has to refuse the PUT, and the drive then has to
    // store its bytes under another name.
    EXPECT_EQ(s3().getObject(bucket_, "race.txt"), "other device");
    ASSERT_EQ(report().conflictCopies.size(), 1u);
    EXPECT_EQ(s3().getObject(bucket_, report().conflictCopies[0]), "mine");
}

TEST_F(DriveConsistencyTest, ThisComputersOwnSavesNeverLookLikeConflicts) {
    // Each upload gives the object a new version. The drive has to take that version as the one it
    // knows, or the second save would look like an overwrite of somebody else's change.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(status(request("PUT", "/Velmora/mine.txt", {}, "save " + std::to_string(i))), "201 Created");
        settle();
    }
    // Ageing makes the PROPFIND read the bucket again, so the last save is measured against a
    // version learned from a listing instead of one learned from an upload.
    ageListings();
    EXPECT_EQ(request("PROPFIND", "/Velmora/", {"Depth: 1"}).statusLine, "HTTP/1.1 207 Multi-Status");
    EXPECT_EQ(status(request("PUT", "/Velmora/mine.txt", {}, "after a listing")), "201 Created");
    settle();
    EXPECT_EQ(s3().listKeys(bucket_), std::vector<std::string>{"mine.txt"});
    EXPECT_EQ(s3().getObject(bucket_, "mine.txt"), "after a listing");
    EXPECT_TRUE(report().conflictCopies.empty());
}

TEST(ConflictCopyName, KeepsTheExtensionAndFitsTheKeyLimit) {
    auto when = std::chrono::system_clock::now();
    struct Case {
        std::string key;
        std::string stemStart;
        std::string end;
    };
    // A leading dot does not start an extension, and of "tar.gz" only the last part counts as one.
    // With the host "host" the inserted text is 41 bytes long, so the last two keys would grow to
    // 1000 + 41 + 4 = 1045 and 996 + 41 + 4 = 1041 bytes. Both exceed 1024, so the stem has to be
    // cut while the inserted text and the extension stay whole.
    const Case cases[] = {
        {"a/report.pdf", "a/report (conflicted copy ", " host).pdf"},
        {"noext", "noext (conflicted copy ", " host)"},
        {".bashrc", ".bashrc (conflicted copy ", " host)"},
        {"d/archive.tar.gz", "d/archive.tar (conflicted copy ", " host).gz"},
        {std::string(1000, 'x') + ".txt", "xxx", " host).txt"},
        {std::string(990, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9.txt", "xxx", " host).txt"},
    };
    for (const auto& c : cases) {
        auto name = drive::DriveState::conflictCopyName(c.key, when, "host");
        SCOPED_TRACE(name);
        EXPECT_LE(name.size(), 1024u);
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a test for the prefix.
        EXPECT_EQ(name.rfind(c.stemStart, 0), 0u);
        EXPECT_EQ(name.substr(name.size() - c.end.size()), c.end);
        EXPECT_TRUE(std::regex_search(name, std::regex(R"(\(conflicted copy \d{4}-\d\d-\d\d \d{6} host\))")));
    }
}

TEST_F(DriveConsistencyTest, AStalledBucketNeverHoldsUpACachedRead) {
    ASSERT_TRUE(s3().putObject(bucket_, "cached.txt", "cached bytes"));
    EXPECT_EQ(request("GET", "/Velmora/cached.txt").body, "cached bytes");
    // A bucket that takes the connection and never answers: the check gives up after its time.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is zero, so the system picks a free one; getsockname reads it back
    // below.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket listens but accept is never called. The system still completes connections up to
    // the backlog, so the client connects and then waits for an answer that does not come.
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string stalled = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    transport_->setBefore([&](net::TransportRequest& r) -> std::optional<Result<net::TransportResponse>> {
        auto path = r.url.find('/', r.url.find("://") + 3);
        r.url = stalled + r.url.substr(path);
        return std::nullopt;
    });
    EXPECT_EQ(request("GET", "/Velmora/cached.txt").body, "cached bytes");
    // Giving up on the check has to count as the bucket being out of reach, even though the reader
    // got its file.
    EXPECT_TRUE(report().offline);
    // The hook refers to the local address string, so it is taken out before that string goes out
    // of scope.
    transport_->setBefore({});
    ::close(silent);
}

// --- Changes racing with a download ---

TEST_F(DriveConsistencyTest, ADownloadThatFinishesAfterAChangeOfItsKeyNeverInstallsOldBytes) {
    // Each case changes the key through the drive while a download of the same key is under way.
    // The text "404" in the last field stands for the status, not for a body.
    struct Case {
        const char* name;
        std::function<void(DriveConsistencyTest&, const std::string& path)> change;
        const char* afterwards;  // what GET of the key answers then
    };
    const Case cases[] = {
        {"save", [](DriveConsistencyTest& t, const std::string& path) { (void)t.request("PUT", path, {}, "newer save"); },
         "newer save"},
        {"delete", [](DriveConsistencyTest& t, const std::string& path) { (void)t.request("DELETE", path); }, "404"},
        {"move", [](DriveConsistencyTest& t, const std::string& path) {
             (void)t.request("MOVE", path, {"Destination: /Velmora/moved.txt"});
         }, "404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A key of its own each, so every download starts with nothing cached.
        const std::string key = std::string("held-") + c.name + ".txt";
        ASSERT_TRUE(s3().putObject(bucket_, key, "old bytes"));
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool release = false;
        // This hook runs when the bucket has already answered and the drive has not yet seen the
        // answer. The download therefore holds the old bytes while the change overtakes it.
        transport_->setAfter([&](const net::TransportRequest& r, const Result<net::TransportResponse>&) {
            if (!isObjectGet(r, "/" + key)) return;
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
        // The reader needs a thread of its own, because it stays blocked in the hook until this
        // thread has made the change and released it.
        auto reader = std::async(std::launch::async, [&] { return request("GET", "/Velmora/" + key); });
        {
            std::unique_lock lock(mutex);
            // The change must not start before the old bytes have left the bucket; otherwise the
            // reader might fetch the new state and nothing would be overtaken.
            ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return held; }));
        }
        // Later GETs of the key pass freely from here on, while the download already held keeps
        // waiting for the release.
        transport_->setAfter({});
        c.change(*this, "/Velmora/" + key);
        {
            std::lock_guard lock(mutex);
            release = true;
            changed.notify_all();
        }
        EXPECT_EQ(reader.get().body, "old bytes");  // that reader asked before the change
        // The overtaken download has been dropped, before any later read could repair the cache.
        EXPECT_NE(test::cachedBytes(*drive_->cache, key), std::optional<std::string>("old bytes"));
        auto after = request("GET", "/Velmora/" + key);
        // Turns a 404 answer into the text "404", so one comparison serves the case with a body
        // and the cases without.
        EXPECT_EQ(after.statusLine == "HTTP/1.1 404 Not Found" ? std::string("404") : after.body, c.afterwards);
        EXPECT_NE(test::cachedBytes(*drive_->cache, key), std::optional<std::string>("old bytes"));
        // Lets the uploads of this case finish before the next case sets its own hook.
        settle();
    }
}

// Either save may win, so the test does not name a winner. What must hold is that the cache and
// the bucket end with the same bytes, and that two saves from this computer never count as a
// conflict. The order of the two threads is left to chance, hence the ten rounds.
TEST_F(DriveConsistencyTest, ParallelSavesOfOneKeyLeaveTheCacheAndTheBucketAgreeing) {
    for (int round = 0; round < 10; ++round) {
        auto a = std::async(std::launch::async, [&] { return request("PUT", "/Velmora/same.txt", {}, "from a"); });
        auto b = std::async(std::launch::async, [&] { return request("PUT", "/Velmora/same.txt", {}, "from b"); });
        EXPECT_EQ(status(a.get()), "201 Created");
        EXPECT_EQ(status(b.get()), "201 Created");
        settle();
        auto cached = test::cachedBytes(*drive_->cache, "same.txt");
        ASSERT_TRUE(cached);
        EXPECT_EQ(s3().getObject(bucket_, "same.txt"), cached) << "round " << round;
    }
    EXPECT_TRUE(report().conflictCopies.empty());
}

// --- The bucket down, refused, or not listing ---

TEST_F(DriveConsistencyTest, WithTheBucketDownCachedAndPendingFilesAreServedAndTheRestIs502) {
    // The three objects differ in what the drive knows of them: the first is read before the
    // bucket goes down, the second is never requested, and the third lies in a folder that was
    // never listed.
    ASSERT_TRUE(s3().putObject(bucket_, "cached.txt", "cached bytes"));
    ASSERT_TRUE(s3().putObject(bucket_, "elsewhere.txt", "never read here"));
    ASSERT_TRUE(s3().putObject(bucket_, "far/away.txt", "never listed here"));
    EXPECT_EQ(request("GET", "/Velmora/cached.txt").body, "cached bytes");
    transport_->setDown(true);
    // The save is acknowledged without the bucket, because it is kept locally until it can be
    // uploaded.
    EXPECT_EQ(status(request("PUT", "/Velmora/pending/new.txt", {}, "saved offline")), "201 Created");

    EXPECT_EQ(request("GET", "/Velmora/cached.txt").body, "cached bytes");
    EXPECT_EQ(status(request("HEAD", "/Velmora/cached.txt")), "200 OK");
    EXPECT_EQ(request("GET", "/Velmora/pending/new.txt").body, "saved offline");
    // This folder exists through the pending save alone, so the listing has to be built from local
    // state.
    auto pendingFolder = request("PROPFIND", "/Velmora/pending/", {"Depth: 1"});
    EXPECT_EQ(pendingFolder.statusLine, "HTTP/1.1 207 Multi-Status");
    EXPECT_NE(pendingFolder.body.find("/Velmora/pending/new.txt"), std::string::npos);

    for (const char* path : {"/Velmora/elsewhere.txt", "/Velmora/far/"}) {
        for (const char* method : {"GET", "PROPFIND", "HEAD"}) {
            auto answer = request(method, path, {"Depth: 1"});
            SCOPED_TRACE(std::string(method) + " " + path);
            // The drive cannot know whether these paths exist, so it must not answer 404: a client
            // could take that for a deletion.
            EXPECT_EQ(status(answer), "502 Bad Gateway");
            // An answer to HEAD has no body. The others carry a message of one line, hence exactly
            // one newline.
            if (std::string(method) != "HEAD") {
                EXPECT_EQ(std::count(answer.body.begin(), answer.body.end(), '\n'), 1) << answer.body;
            }
        }
    }
    EXPECT_TRUE(report().offline);
    // A delete that cannot reach the bucket changes nothing and says so.
    EXPECT_EQ(status(request("DELETE", "/Velmora/elsewhere.txt")), "503 Service Unavailable");

    transport_->setDown(false);
    // Waits for the pending save to be tried again, now that requests get through.
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "pending/new.txt"), "saved offline");
    EXPECT_TRUE(s3().objectExists(bucket_, "elsewhere.txt"));
    EXPECT_FALSE(report().offline);
}

TEST_F(DriveConsistencyTest, ARefusedListingIsAnErrorNotAnEmptyFolder) {
    ASSERT_TRUE(s3().putObject(bucket_, "kept/a.txt", "a"));
    auto wrongKey = test::testBucketSettings(bucket_);
    // With a wrong secret the signatures do not match and the server refuses this drive's
    // requests. The checks through s3() do not use these settings and still see the bucket.
    wrongKey.secretAccessKey = "not the secret";
    drive_ = std::make_unique<test::TestDrive>(wrongKey, transport_);
    ASSERT_TRUE(drive_->started());
    EXPECT_EQ(status(request("PROPFIND", "/Velmora/kept/", {"Depth: 1"})), "502 Bad Gateway");
    // Deleting a folder depends on listing its keys. If the refusal were read as an empty folder,
    // the client would be told of a success while the file is still there.
    EXPECT_EQ(status(request("DELETE", "/Velmora/kept/")), "502 Bad Gateway");
    EXPECT_TRUE(s3().objectExists(bucket_, "kept/a.txt"));
}

TEST_F(DriveConsistencyTest, AListingWithAControlCharacterKeyIsCompleteForAFolderDelete) {
    // A hex escape takes in every hex digit that follows it. The "n" is not one, so the escape
    // ends after 01 as intended.
    const std::string odd = std::string("dir/odd\x01name.txt");
    ASSERT_TRUE(s3().putObject(bucket_, "dir/a.txt", "a"));
    ASSERT_TRUE(s3().putObject(bucket_, odd, "odd"));
    ASSERT_TRUE(s3().putObject(bucket_, "dir/z.txt", "z"));
    // The listing shows the key exactly in its href and as well-formed text in its name.
    auto listed = request("PROPFIND", "/Velmora/dir/", {"Depth: 1"});
    // XML 1.0 cannot carry the character U+0001, not even as a character reference. The href
    // therefore has it percent-encoded, which keeps the exact key, and the display name shows
    // U+FFFD, the bytes EF BF BD, in its place.
    EXPECT_NE(listed.body.find("<D:href>/Velmora/dir/odd%01name.txt</D:href>"), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find("<D:displayname>odd\xEF\xBF\xBDname.txt</D:displayname>"), std::string::npos);
    EXPECT_EQ(listed.body.find('\x01'), std::string::npos);
    EXPECT_EQ(status(request("DELETE", "/Velmora/dir/")), "204 No Content");
    EXPECT_FALSE(s3().objectExists(bucket_, "dir/a.txt"));
    EXPECT_FALSE(s3().objectExists(bucket_, odd));
    // This key sorts after the odd one, so it would be left behind if reading the listing stopped
    // at the control character.
    EXPECT_FALSE(s3().objectExists(bucket_, "dir/z.txt"));
}

// --- Another bucket ---

TEST_F(DriveConsistencyTest, ASwitchOfBucketServesNothingOfTheOldAndKeepsItsSavesForIt) {
    ASSERT_TRUE(s3().putObject(bucket_, "shared-name.txt", "old bucket's file"));
    EXPECT_EQ(request("GET", "/Velmora/shared-name.txt").body, "old bucket's file");
    // GET still works, but PUT and HEAD fail, so the save below is acknowledged and stays waiting
    // for the old bucket.
    transport_->setBefore([](net::TransportRequest& r) -> std::optional<Result<net::TransportResponse>> {
        if (r.method == "PUT" || r.method == "HEAD") return Result<net::TransportResponse>(Error{"curl", 7, "down"});
        return std::nullopt;
    });
    EXPECT_EQ(status(request("PUT", "/Velmora/waiting.txt", {}, "for the old bucket")), "201 Created");
    std::string other = s3().createBucket("other");
    transport_->setBefore({});
    // The root stays the same, so the new drive finds the cached file and the waiting save of the
    // old bucket on disk and must keep both apart from its own.
    start(other);

    EXPECT_EQ(status(request("GET", "/Velmora/shared-name.txt")), "404 Not Found");
    EXPECT_EQ(status(request("GET", "/Velmora/waiting.txt")), "404 Not Found");
    // The waiting save is counted under the name of the bucket it was made for.
    EXPECT_EQ(report().waitingForOtherBuckets, (std::map<std::string, std::size_t>{{bucket_, 1}}));
    EXPECT_TRUE(s3().listKeys(other).empty());

    // Back on the first bucket, the save is uploaded there. The other bucket is checked once more,
    // since a save sent to the wrong bucket would show up in it.
    start(bucket_);
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "waiting.txt"), "for the old bucket");
    EXPECT_TRUE(s3().listKeys(other).empty());
    EXPECT_EQ(request("GET", "/Velmora/shared-name.txt").body, "old bucket's file");
}

// --- Reads without content, folders, names ---

TEST_F(DriveConsistencyTest, HeadOfAnUncachedFileIsOneSmallRequest) {
    // The object has 104857600 bytes, so a drive that answered HEAD by downloading it would show
    // in the request log and in the cache.
    ASSERT_TRUE(s3().putObject(bucket_, "big.bin", std::string(100u << 20, 'b')));
    transport_->clear();
    auto head = request("HEAD", "/Velmora/big.bin");
    EXPECT_EQ(status(head), "200 OK");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(100u << 20));
    auto requests = transport_->requests();
    ASSERT_EQ(requests.size(), 1u);
    // Entries of the request log start with the method.
    EXPECT_EQ(requests[0].rfind("HEAD ", 0), 0u);
    EXPECT_FALSE(test::cachedBytes(*drive_->cache, "big.bin"));
}

TEST_F(DriveConsistencyTest, GetOfAFolderIsASmallIndexNeverTheBucketListing) {
    ASSERT_TRUE(s3().putObject(bucket_, "<b>&c.txt", "12345"));
    ASSERT_TRUE(s3().putObject(bucket_, "sub/x", "x"));
    for (const char* path : {"/Velmora", "/Velmora/"}) {
        auto page = request("GET", path);
        SCOPED_TRACE(path);
        EXPECT_EQ(status(page), "200 OK");
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(page.body.find("ListBucketResult"), std::string::npos);
        // The key contains markup, so an unescaped name would put a real tag into the page; the
        // escaped form is expected in the next check.
        EXPECT_EQ(page.body.find("<b>"), std::string::npos);
        EXPECT_NE(page.body.find("&lt;b&gt;&amp;c.txt</a> 5 bytes"), std::string::npos);
        EXPECT_NE(page.body.find("href=\"./sub/\""), std::string::npos);
    }
    auto sub = request("GET", "/Velmora/sub");
    // Requested without a final slash, the link has to repeat the folder's name. From
    // "/Velmora/sub" a browser resolves "./sub/x" to "/Velmora/sub/x", whereas "./x" would lead to
    // "/Velmora/x".
    EXPECT_NE(sub.body.find("href=\"./sub/x\""), std::string::npos) << sub.body;
    EXPECT_EQ(status(request("GET", "/Velmora/nothing/")), "404 Not Found");
}

TEST_F(DriveConsistencyTest, OnePathFormForEveryUseAndDotSegmentsAreRefused) {
    ASSERT_TRUE(s3().putObject(bucket_, "a/other.txt", "a folder"));
    // Doubled slashes collapse to the key "a/b.txt". The answer, the cache and the bucket all have
    // to use that one form, or a file saved under one spelling could not be found under the other.
    EXPECT_EQ(status(request("PUT", "/Velmora//a//b.txt", {}, "slashes")), "201 Created");
    EXPECT_EQ(request("GET", "/Velmora/a/b.txt").body, "slashes");
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "a/b.txt"), "slashes");
    EXPECT_EQ(test::cachedBytes(*drive_->cache, "a/b.txt"), "slashes");
    // The third path hides its dots behind percent-encoding, so the check has to look at the
    // decoded segments.
    for (const char* path : {"/Velmora/a/../b.txt", "/Velmora/./x", "/Velmora/a/%2e%2e/x", "/Velmora/.."}) {
        EXPECT_EQ(status(request("PUT", path, {}, "no")), "400 Bad Request") << path;
    }
    // The Destination header names a key as well and follows the same rule as the request path.
    EXPECT_EQ(status(request("MOVE", "/Velmora/a/b.txt", {"Destination: /Velmora/a/../c.txt"})), "400 Bad Request");
    EXPECT_EQ(s3().listKeys(bucket_), (std::vector<std::string>{"a/b.txt", "a/other.txt"}));
}

TEST_F(DriveConsistencyTest, NamesTheBucketCannotTakeAreRefusedBeforeAnythingIsJournaled) {
    const std::string tooLong(1100, 'k');
    // The names fail for different reasons: control characters, 1100 bytes where a key may have
    // 1024, U+FFFE, which XML does not allow, and the first byte of a two-byte UTF-8 character
    // without its second.
    for (const std::string& path : {std::string("/Velmora/bad%01name.txt"), std::string("/Velmora/nul%00.txt"),
                                    "/Velmora/" + tooLong, std::string("/Velmora/bad%EF%BF%BE"),
                                    std::string("/Velmora/half%C3")}) {
        EXPECT_EQ(status(request("PUT", path, {}, "no")), "400 Bad Request") << path.substr(0, 40);
        EXPECT_EQ(status(request("MKCOL", path + "/")), "400 Bad Request") << path.substr(0, 40);
    }
    EXPECT_EQ(status(request("PUT", "/Velmora/fine.txt", {}, "yes")), "201 Created");
    // The source is valid and the destination is not. The refusal has to come before anything
    // moves, which is why "fine.txt" is still the one key at the end.
    EXPECT_EQ(status(request("MOVE", "/Velmora/fine.txt", {"Destination: /Velmora/bad%01.txt"})), "400 Bad Request");
    // Only the good save was journaled, and only it reaches the bucket.
    settle();
    EXPECT_EQ(s3().listKeys(bucket_), std::vector<std::string>{"fine.txt"});
}

// A save the bucket refuses for that object alone stops retrying and is kept where the user finds
// it, with the reason; a refusal that may be the moment's or the configuration's is retried.
TEST_F(DriveConsistencyTest, ASaveTheBucketRefusesForGoodIsKeptAsALocalFileWithItsReason) {
    transport_->setBefore([](net::TransportRequest& request) -> std::optional<Result<net::TransportResponse>> {
        if (request.method != "PUT") return std::nullopt;
        // Both refusals carry status 400 and differ in the error code, so the drive has to decide
        // by the code whether to try again.
        auto refuse = [](const char* code, const char* message) {
            net::TransportResponse answer;
            answer.status = 400;
            std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>") + code +
                               "</Code><Message>" + message + "</Message></Error>";
            answer.body.assign(body.begin(), body.end());
            return std::optional<Result<net::TransportResponse>>(answer);
        };
        if (request.url.ends_with("/deep/refused.txt")) return refuse("KeyTooLongError", "Your key is too long");
        if (request.url.ends_with("/retried.txt")) return refuse("RequestTimeout", "Your socket connection timed out");
        return std::nullopt;
    });
    ASSERT_TRUE(s3().putObject(bucket_, "deep/", ""));
    ASSERT_EQ(status(request("PUT", "/Velmora/deep/refused.txt", {}, "keep me")), "201 Created");
    ASSERT_EQ(status(request("PUT", "/Velmora/retried.txt", {}, "try again")), "201 Created");
    // Polls for up to 20 seconds. settle() would not do here, because "retried.txt" stays pending
    // as long as the hook refuses it.
    for (int i = 0; i < 2000 && report().couldNotUpload == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(report().couldNotUpload, 1u);
    // The folder lies under the drive's root and repeats the folders of the key, so
    // "deep/refused.txt" is found at the same relative path.
    const auto folder = root_ / "could not upload";
    EXPECT_EQ(report().couldNotUploadFolder, folder.string());
    EXPECT_EQ(readText(folder / "deep" / "refused.txt"), "keep me");
    // A line of the reasons file holds two names, equal in this case, and then the error,
    // separated by tabs.
    EXPECT_NE(readText(folder / "reasons.txt").find("deep/refused.txt\tdeep/refused.txt\tFailed to upload: KeyTooLongError: Your key is too long"),
              std::string::npos);
    EXPECT_FALSE(drive_->bridge->uploads()->pendingFor("deep/refused.txt"));
    EXPECT_TRUE(drive_->bridge->uploads()->pendingFor("retried.txt"));

    // The next run still says so; the other save goes up once the bucket takes it.
    transport_->setBefore(nullptr);
    start();
    // The count comes from what is kept under the root, since the drive that met the refusal is
    // gone.
    EXPECT_EQ(report().couldNotUpload, 1u);
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "retried.txt"), "try again");
    EXPECT_FALSE(s3().getObject(bucket_, "deep/refused.txt"));
}

TEST_F(DriveConsistencyTest, AFullJournalDiskAnswers507AndAcknowledgesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root (CI runs as root)";
    auto small = test::makeTempDirectory("full-disk");
    std::filesystem::create_directories(small / "uploads");
    // Only the "uploads" directory lies on the 1 MiB file system, so the journal runs out of room
    // while the rest of the root does not.
    std::string mount = "mount -t tmpfs -o size=1m,mode=700 tmpfs '" + (small / "uploads").string() + "'";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Unmounts however the test ends, including by a failed assertion. The lazy form detaches the
    // file system even while files on it are open.
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { (void)std::system(("umount -l '" + path.string() + "'").c_str()); }
    } unmount{small / "uploads"};
    start(std::nullopt, small);

    // The body has 2 MiB and cannot fit. The small save after it must succeed, so whatever was
    // written of the large one must not go on filling the disk.
    EXPECT_EQ(status(request("PUT", "/Velmora/big.bin", {}, std::string(2u << 20, 'b'))), "507 Insufficient Storage");
    EXPECT_EQ(status(request("PUT", "/Velmora/fits.txt", {}, "small")), "201 Created");
    EXPECT_EQ(status(request("GET", "/Velmora/big.bin")), "404 Not Found");
    settle();
    EXPECT_EQ(s3().listKeys(bucket_), std::vector<std::string>{"fits.txt"});
    // The drive belongs to the fixture and would outlive the local guard, so it is stopped here,
    // before the file system under its journal is unmounted.
    drive_.reset();
}

// Requests this computer can answer alone never wait behind requests held up by the bucket, however
// many of those there are. If they did, this test would hang until its time-out.
TEST_F(DriveConsistencyTest, ABucketThatHoldsEveryRequestNeverHoldsUpLocalAnswers) {
    ASSERT_EQ(status(request("PUT", "/Velmora/cached.txt", {}, "right here")), "201 Created");
    settle();
    // Leaves a fresh listing behind for the PROPFIND further down. The test does not advance the
    // clock, so the listing stays fresh however long the requests are held.
    ASSERT_EQ(status(request("PROPFIND", "/Velmora/", {"Depth: 1"})), "207 Multi-Status");

    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool released = false;
    transport_->setBefore([&](net::TransportRequest& r) -> std::optional<Result<net::TransportResponse>> {
        // Requests for other keys pass, so just the reads of the slow files are held.
        if (r.url.find("/slow-") == std::string::npos) return std::nullopt;
        std::unique_lock lock(mutex);
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return std::nullopt;
    });
    constexpr int kSlow = 40;  // more than the workers that may wait for the bucket
    std::vector<std::thread> slow;
    // However the test ends (an assertion that fails returns at once), the held requests are let
    // go and their threads joined: a joinable thread destroyed would end the whole test program.
    struct ReleaseAndJoin {
        std::function<void()> release;
        std::vector<std::thread>& threads;
        // The release has to come before the joins, since the threads wait for it. The guard is
        // declared after the mutex, the condition variable and the thread list, so it is destroyed
        // while they still exist.
        ~ReleaseAndJoin() {
            release();
            for (auto& thread : threads) thread.join();
        }
    } releaseAndJoin{[&] {
                         {
                             std::lock_guard lock(mutex);
                             released = true;
                         }
                         changed.notify_all();
                     },
                     slow};
    // The guard above already refers to the list, so threads added here are joined even if the
    // test ends early. The index is captured by value because it changes while they start.
    for (int i = 0; i < kSlow; ++i)
        slow.emplace_back([&, i] { (void)request("GET", "/Velmora/slow-" + std::to_string(i) + ".txt"); });
    {
        std::unique_lock lock(mutex);
        // Waits for 32 held requests and not for all 40, as the drive need not let every one of
        // them through to the bucket at once.
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return held >= 32; }));
    }
    EXPECT_EQ(status(request("OPTIONS", "/Velmora/")), "200 OK");
    EXPECT_EQ(request("GET", "/Velmora/cached.txt").body, "right here");
    EXPECT_EQ(status(request("HEAD", "/Velmora/cached.txt")), "200 OK");
    EXPECT_EQ(status(request("PROPFIND", "/Velmora/", {"Depth: 1"})), "207 Multi-Status");
    // A new save has to be acknowledged locally too, without a free place among the requests that
    // wait for the bucket.
    EXPECT_EQ(status(request("PUT", "/Velmora/new.txt", {}, "saved meanwhile")), "201 Created");
}

// --- Stops ---

// An upload the bucket never finishes, held the way a stalled bucket holds the real transport: it
// ends only when its cancel flag is raised, with the cancel error, and says so in `cancelled`. A
// test looks for that right after what should have cancelled it. (A transfer whose cancel never
// comes is let through after a minute, so that the drive can still stop and the test end.)
struct HeldUpload {
    // The flags are set on the thread that carries the upload and read by the test's thread, hence
    // atomics.
    std::atomic<bool> entered{false};
    std::atomic<bool> cancelled{false};
};

std::optional<Result<net::TransportResponse>> holdUntilCancelled(net::TransportRequest& request, HeldUpload& held) {
    held.entered = true;
    for (int i = 0; i < 6000; ++i) {
        // A request may come without a cancel flag; it is then held for the full 6000 rounds of 10
        // ms.
        if (request.cancel && request.cancel->load()) {
            held.cancelled = true;
            return Result<net::TransportResponse>(net::cancelledError());
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// Every upload of the key ending in `suffix` is held until its cancel flag is raised.
void holdUploadsOf(test::InterposingTransport& transport, std::string suffix, HeldUpload& held) {
    // The suffix is moved into the hook, but `held` is captured by reference and has to outlive
    // it. Other methods, and PUTs of other keys, pass.
    transport.setBefore([suffix = std::move(suffix), &held](
                            net::TransportRequest& request) -> std::optional<Result<net::TransportResponse>> {
        if (request.method == "PUT" && request.url.ends_with(suffix)) return holdUntilCancelled(request, held);
        return std::nullopt;
    });
}

// Polls for up to 20 seconds and reads the flag once more at the end, so a flag raised during the
// last sleep still counts.
bool waitFor(const std::atomic<bool>& flag) {
    for (int i = 0; i < 2000 && !flag.load(); ++i) std::this_thread::sleep_for(10ms);
    return flag.load();
}

TEST_F(DriveConsistencyTest, AStopEndsAnUploadTheBucketNeverFinishesAndTheSaveGoesUpAfterTheRestart) {
    HeldUpload held;
    holdUploadsOf(*transport_, "/held.txt", held);
    ASSERT_EQ(status(request("PUT", "/Velmora/held.txt", {}, "kept through the stop")), "201 Created");
    // The upload has to be in flight before the stop, or there would be nothing to cancel.
    ASSERT_TRUE(waitFor(held.entered));
    drive_->bridge->stop(1500ms);
    EXPECT_TRUE(waitFor(held.cancelled)) << "the stop did not cancel the upload in flight";
    EXPECT_FALSE(s3().getObject(bucket_, "held.txt"));
    // Taken out before the restart, so that the new drive's attempt at the same key is not held as
    // well.
    transport_->setBefore(nullptr);
    start();
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "held.txt"), "kept through the stop");
}

TEST_F(DriveConsistencyTest, ADeleteOfAFileBeingUploadedCancelsTheUploadInsteadOfWaitingForIt) {
    HeldUpload held;
    holdUploadsOf(*transport_, "/doomed.txt", held);
    ASSERT_EQ(status(request("PUT", "/Velmora/doomed.txt", {}, "short-lived")), "201 Created");
    ASSERT_TRUE(waitFor(held.entered));
    // The answer must not wait for the upload, which would otherwise be held for a minute.
    EXPECT_EQ(status(request("DELETE", "/Velmora/doomed.txt")), "204 No Content");
    EXPECT_TRUE(waitFor(held.cancelled)) << "the delete did not cancel the upload in flight";
    transport_->setBefore(nullptr);
    // Lets the remaining work finish first, so the checks below would also catch an upload that
    // brought the deleted file back.
    settle();
    EXPECT_FALSE(s3().getObject(bucket_, "doomed.txt"));
    EXPECT_EQ(status(request("GET", "/Velmora/doomed.txt")), "404 Not Found");
}

// --- Size ---

TEST_F(DriveConsistencyTest, TheCacheKeepsItsLimitWithoutLosingAPendingSave) {
    // The limit is 3 MiB, while five files of 1 MiB and a pending save of 2 MiB come to 7 MiB.
    // Something has to be evicted, and it must not be the pending save, whose bytes are not in the
    // bucket yet.
    drive_->cache->setLimit(3u << 20);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s3().putObject(bucket_, "f" + std::to_string(i), std::string(1u << 20, 'a')));
    // GET passes, so the files can fill the cache while the save cannot be uploaded.
    transport_->setBefore([](net::TransportRequest& r) -> std::optional<Result<net::TransportResponse>> {
        if (r.method == "PUT" || r.method == "HEAD") return Result<net::TransportResponse>(Error{"curl", 7, "down"});
        return std::nullopt;
    });
    EXPECT_EQ(status(request("PUT", "/Velmora/pending.bin", {}, std::string(2u << 20, 'p'))), "201 Created");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(request("GET", "/Velmora/f" + std::to_string(i)).body.size(), 1u << 20);
    EXPECT_LE(drive_->cache->totalBytes(), 3u << 20);
    EXPECT_EQ(test::cachedBytes(*drive_->cache, "pending.bin")->size(), 2u << 20);
    transport_->setBefore({});
    settle();
    // The upload has to send the full 2 MiB, which shows that the saved bytes survived the
    // evictions.
    EXPECT_EQ(s3().getObject(bucket_, "pending.bin")->size(), 2u << 20);
}

}  // namespace
}  // namespace velmora
