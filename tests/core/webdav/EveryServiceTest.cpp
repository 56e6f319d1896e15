// Saves, deletes and moves through a running drive against what real S3 services do: refuse
// conditional writes, slow writes down, lose an answer after the write landed, go out of reach.
// Each case runs against the signature-checking S3 test server in the fault mode that shows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/r2/ConditionalWriteSupport.h"
#include "support/InterposingTransport.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"
#include "support/TestEnvironment.h"
#include "support/ManualClock.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::ParsedResponse;

class EveryService : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(s3().available()) << s3().startError();
        bucket_ = s3().createBucket("every-service");
        start();
    }
    void TearDown() override {
        if (!bucket_.empty()) (void)s3().resetFaults(bucket_);
    }
    void start() {
        drive_.reset();
        drive::DriveState::Options options;
        options.clock = clock_;
        options.hostName = "testhost";
        options.queue.initialBackoff = 50ms;
        options.queue.maxBackoff = 2s;
        // The requests counted here are the drive's own; what the safety net adds to deletes and
        // saves is counted in SafetyNetTest.
        options.keepDeletedDays = 0;
        options.queue.removalSettle = removalSettle_;
        drive_ = std::make_unique<test::TestDrive>(test::testBucketSettings(bucket_), transport_, root_, options);
        ASSERT_TRUE(drive_->started());
    }
    void refuseConditionalWrites() {
        test::S3Faults faults;
        faults.refuseConditionalWrites = true;
        ASSERT_TRUE(s3().setFaults(bucket_, faults));
    }
    ParsedResponse request(const std::string& method, const std::string& path,
                           const std::vector<std::string>& headers = {}, const std::string& body = {}) const {
        return drive_->request(method, path, headers, body);
    }
    static std::string status(const ParsedResponse& r) { return r.statusLine.size() > 9 ? r.statusLine.substr(9) : ""; }
    void settle() { ASSERT_TRUE(drive_->bridge->uploads()->waitUntilIdle(60s)); }
    std::uint64_t pendingDeletes() const { return drive_->bridge->uploads()->totals().removals; }
    void ageListings() { clock_->advance(11s); }
    drive::DriveReport report() const { return drive_->bridge->report(); }
    std::string destination(const std::string& path) const {
        return "Destination: http://127.0.0.1:" + std::to_string(drive_->port()) + path;
    }
    // The keys under `prefix` that are conflict copies.
    std::vector<std::string> conflictCopies(const std::string& prefix) {
        std::vector<std::string> copies;
        for (const auto& key : s3().listKeys(bucket_, prefix))
            if (key.find("(conflicted copy") != std::string::npos) copies.push_back(key);
        return copies;
    }
    // Waits until the S3 test server holds a write of `key` in flight (the holdWrites gate).
    void waitForHeldWrite(const std::string& key) {
        for (int i = 0; i < 600; ++i) {
            for (const auto& logged : s3().requestLog(bucket_))
                if (logged.method == "PUT" && logged.key == key && logged.status == 0) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "no write of " << key << " reached the S3 test server";
    }
    static test::S3TestServer& s3() { return test::S3TestServer::instance(); }

    std::string bucket_;
    std::filesystem::path root_ = test::makeTempDirectory("every-service");
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    std::shared_ptr<test::InterposingTransport> transport_ = std::make_shared<test::InterposingTransport>();
    std::unique_ptr<test::TestDrive> drive_;
    std::chrono::milliseconds removalSettle_ = 1s;
};

// --- What a save replaces ---

enum class Base {
    knownUnchanged,      // this computer read the file; nobody changed it since
    knownChanged,        // this computer read the file; another device saved it since
    knownAbsent,         // the folder's listing showed no such file
    unknownAbsent,       // never listed or read here, and not in the bucket
    unknownOtherDevice,  // never listed or read here, and another device's file is there
    unknownOwnEarlier,   // never listed or read since a restart, and this drive's earlier save is there
};

struct SaveCase {
    const char* name;
    Base base;
    const char* bucketHolds;    // docs/f.txt after the save
    const char* conflictCopy;   // the content of the one conflict copy, or null for none
};

const SaveCase kSaveCases[] = {
    {"KnownUnchanged", Base::knownUnchanged, "mine", nullptr},
    {"KnownChanged", Base::knownChanged, "other device", "mine"},
    {"KnownAbsent", Base::knownAbsent, "mine", nullptr},
    {"UnknownAbsent", Base::unknownAbsent, "mine", nullptr},
    {"UnknownOtherDevice", Base::unknownOtherDevice, "other device", "mine"},
    {"UnknownOwnEarlier", Base::unknownOwnEarlier, "mine", nullptr},
};

class SaveOverBase : public EveryService, public ::testing::WithParamInterface<std::tuple<bool, SaveCase>> {};

TEST_P(SaveOverBase, ReplacesOnlyWhatTheSaveWasBasedOnOrItsOwnWrites) {
    const auto& [refused, c] = GetParam();
    if (refused) refuseConditionalWrites();
    ASSERT_TRUE(s3().putObject(bucket_, "docs/other.txt", "keeps the folder"));
    switch (c.base) {
        case Base::knownUnchanged:
        case Base::knownChanged:
            ASSERT_TRUE(s3().putObject(bucket_, "docs/f.txt", "original"));
            ASSERT_EQ(request("GET", "/Velmora/docs/f.txt").body, "original");
            if (c.base == Base::knownChanged) {
                ASSERT_TRUE(s3().putObject(bucket_, "docs/f.txt", "other device"));
            }
            break;
        case Base::knownAbsent:
            ASSERT_EQ(status(request("PROPFIND", "/Velmora/docs/", {"Depth: 1"})), "207 Multi-Status");
            break;
        case Base::unknownAbsent: break;
        case Base::unknownOtherDevice: ASSERT_TRUE(s3().putObject(bucket_, "docs/f.txt", "other device")); break;
        case Base::unknownOwnEarlier:
            ASSERT_EQ(status(request("PUT", "/Velmora/docs/f.txt", {}, "earlier")), "201 Created");
            settle();
            ASSERT_EQ(s3().getObject(bucket_, "docs/f.txt"), "earlier");
            // The next run knows nothing of it: no cache, no listing.
            drive_.reset();
            std::filesystem::remove_all(root_ / "cache");
            start();
            break;
    }
    EXPECT_EQ(status(request("PUT", "/Velmora/docs/f.txt", {}, "mine")), "201 Created");
    settle();

    EXPECT_EQ(s3().getObject(bucket_, "docs/f.txt"), c.bucketHolds);
    auto copies = conflictCopies("docs/");
    if (c.conflictCopy) {
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(s3().getObject(bucket_, copies[0]), c.conflictCopy);
        EXPECT_EQ(report().conflictCopies, copies);
    } else {
        EXPECT_TRUE(copies.empty()) << copies.front();
    }
    EXPECT_EQ(s3().getObject(bucket_, "docs/other.txt"), "keeps the folder");
    EXPECT_EQ(report().writesUnchecked, refused);
    EXPECT_FALSE(report().offline);
}

INSTANTIATE_TEST_SUITE_P(EveryService, SaveOverBase,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kSaveCases)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param) ? "ConditionsRefused_" : "ConditionsChecked_") +
                                    std::get<1>(test.param).name;
                         });

// The re-encryption walk rewrites an object with the same content and names the version it
// replaced: a save based on that version is no conflict. Any other rewrite is.
TEST_F(EveryService, ASaveOverItsBaseOnlySealedAgainIsNoConflict) {
    for (bool resealedFromBase : {true, false}) {
        SCOPED_TRACE(resealedFromBase ? "sealed again from the base" : "sealed again from another version");
        const std::string key = resealedFromBase ? "sealed-a.txt" : "sealed-b.txt";
        ASSERT_TRUE(s3().putObject(bucket_, key, "original"));
        ASSERT_EQ(request("GET", "/Velmora/" + key).body, "original");
        const std::string etag = s3().etag(bucket_, key);
        ASSERT_FALSE(etag.empty());
        ASSERT_TRUE(s3().putObject(bucket_, key, "original, sealed again",
                                   {{"reencrypted-from", resealedFromBase ? etag : std::string("another")}}));
        EXPECT_EQ(status(request("PUT", "/Velmora/" + key, {}, "mine")), "201 Created");
        settle();
        if (resealedFromBase) {
            EXPECT_EQ(s3().getObject(bucket_, key), "mine");
            EXPECT_TRUE(conflictCopies("").empty());
        } else {
            EXPECT_EQ(s3().getObject(bucket_, key), "original, sealed again");
            ASSERT_EQ(conflictCopies("").size(), 1u);
            EXPECT_EQ(s3().getObject(bucket_, conflictCopies("")[0]), "mine");
        }
    }
}

TEST_F(EveryService, ASaveIsOneRequestWhereTheServiceChecksVersions) {
    ASSERT_TRUE(s3().putObject(bucket_, "f.txt", "original"));
    ASSERT_EQ(request("GET", "/Velmora/f.txt").body, "original");
    s3().clearRequestLog(bucket_);
    EXPECT_EQ(status(request("PUT", "/Velmora/f.txt", {}, "mine")), "201 Created");
    settle();
    EXPECT_EQ(s3().countRequests(bucket_, "PUT", "f.txt"), 1u);
    EXPECT_EQ(s3().countRequests(bucket_, "HEAD", "f.txt"), 0u);
    EXPECT_EQ(s3().getObject(bucket_, "f.txt"), "mine");
}

TEST_F(EveryService, AServiceThatRefusedConditionsIsAskedFirstFromThenOnAcrossRestarts) {
    refuseConditionalWrites();
    EXPECT_EQ(status(request("PUT", "/Velmora/a.txt", {}, "one")), "201 Created");
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "a.txt"), "one");
    EXPECT_TRUE(report().writesUnchecked);

    drive_.reset();
    s3().clearRequestLog(bucket_);
    start();
    EXPECT_TRUE(report().writesUnchecked);
    EXPECT_EQ(status(request("PUT", "/Velmora/a.txt", {}, "two")), "201 Created");
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "a.txt"), "two");
    // Checked by a HEAD, written without conditions: no refused write any more.
    for (const auto& logged : s3().requestLog(bucket_)) EXPECT_NE(logged.status, 501) << logged.method << " " << logged.key;
    EXPECT_GE(s3().countRequests(bucket_, "HEAD", "a.txt"), 1u);
}

TEST_F(EveryService, PropertiesAreStoredOnAServiceThatRefusesConditions) {
    refuseConditionalWrites();
    ASSERT_EQ(status(request("PUT", "/Velmora/p.txt", {}, "x")), "201 Created");
    settle();
    const std::string set =
        R"(<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:test"><D:set><D:prop><Z:colour>blue</Z:colour></D:prop></D:set></D:propertyupdate>)";
    auto patched = request("PROPPATCH", "/Velmora/p.txt", {"Content-Type: application/xml"}, set);
    EXPECT_EQ(status(patched), "207 Multi-Status") << patched.body;
    auto found = request("PROPFIND", "/Velmora/p.txt", {"Depth: 0"});
    EXPECT_NE(found.body.find("blue"), std::string::npos) << found.body;
}

// --- An answer lost after the write landed ---

TEST_F(EveryService, AnUploadWhoseAnswerWasLostIsTakenAsLandedNotAsAConflict) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "conditions refused" : "conditions checked");
        if (refused) refuseConditionalWrites();
        const std::string key = refused ? "lost-b.txt" : "lost-a.txt";
        ASSERT_EQ(status(request("PUT", "/Velmora/" + key, {}, "first")), "201 Created");
        settle();
        test::S3Faults lose;
        lose.loseWriteAnswers = 1;
        ASSERT_TRUE(s3().setFaults(bucket_, lose));
        EXPECT_EQ(status(request("PUT", "/Velmora/" + key, {}, "second")), "201 Created");
        settle();
        EXPECT_EQ(s3().getObject(bucket_, key), "second");
        EXPECT_GE(s3().countRequests(bucket_, "PUT", key), 3u);  // the first save, the lost answer, the retry
        EXPECT_TRUE(conflictCopies("").empty());
        EXPECT_TRUE(report().conflictCopies.empty());
    }
}

// --- Saves and namespace changes meeting in flight ---

TEST_F(EveryService, AnEditorsSaveSequenceKeepsItsContentWhileTheUploadIsInFlight) {
    ASSERT_TRUE(s3().putObject(bucket_, "docs/f.txt", "old content"));
    ASSERT_EQ(request("GET", "/Velmora/docs/f.txt").body, "old content");
    auto locked = request("LOCK", "/Velmora/docs/f.txt.tmp", {"Timeout: Second-60"});
    ASSERT_EQ(status(locked), "201 Created") << locked.body;
    const std::string token = locked.header("Lock-Token");
    ASSERT_FALSE(token.empty());

    test::S3Faults hold;
    hold.holdWrites = "docs/f.txt.tmp";
    ASSERT_TRUE(s3().setFaults(bucket_, hold));
    EXPECT_EQ(status(request("PUT", "/Velmora/docs/f.txt.tmp", {"If: (" + token + ")"}, "new content")),
              "201 Created");
    waitForHeldWrite("docs/f.txt.tmp");  // its upload is in flight
    EXPECT_EQ(status(request("UNLOCK", "/Velmora/docs/f.txt.tmp", {"Lock-Token: " + token})), "204 No Content");
    EXPECT_EQ(status(request("MOVE", "/Velmora/docs/f.txt.tmp", {destination("/Velmora/docs/f.txt"), "Overwrite: T"})),
              "204 No Content");
    EXPECT_EQ(request("GET", "/Velmora/docs/f.txt").body, "new content");
    test::S3Faults release;
    release.holdWrites = "";
    ASSERT_TRUE(s3().setFaults(bucket_, release));
    settle();

    EXPECT_EQ(s3().getObject(bucket_, "docs/f.txt"), "new content");
    EXPECT_FALSE(s3().objectExists(bucket_, "docs/f.txt.tmp"));
    EXPECT_TRUE(conflictCopies("docs/").empty());
    ageListings();
    EXPECT_EQ(request("GET", "/Velmora/docs/f.txt").body, "new content");
}

// Over a real link every request is a round trip: a folder's objects are copied without a HEAD
// each and deleted in one batch, and what the drive just did never costs a listing to learn.
TEST_F(EveryService, FolderMovesAndDeletesCostOneRequestPerCopyAndOneForAllTheDeletes) {
    removalSettle_ = 1h;  // a file's delete waits until the folder's takes it along
    start();
    ASSERT_TRUE(s3().putObject(bucket_, "album/", ""));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(s3().putObject(bucket_, "album/" + std::to_string(i) + ".jpg", "photo"));
    ASSERT_EQ(status(request("PROPFIND", "/Velmora/", {"Depth: 1"})), "207 Multi-Status");
    s3().clearRequestLog(bucket_);
    EXPECT_EQ(status(request("MOVE", "/Velmora/album/", {destination("/Velmora/renamed/")})), "201 Created");
    EXPECT_LE(s3().countRequests(bucket_, "HEAD"), 1u);  // whether a file has the new name
    EXPECT_EQ(s3().countRequests(bucket_, "PUT"), 41u);  // the copies, the marker last
    EXPECT_EQ(s3().countRequests(bucket_, "POST"), 1u);  // the objects' deletes
    EXPECT_EQ(s3().countRequests(bucket_, "DELETE", "album/"), 1u);
    EXPECT_LE(s3().requestLog(bucket_).size(), 46u);
    EXPECT_EQ(s3().listKeys(bucket_, "renamed/").size(), 41u);
    EXPECT_TRUE(s3().listKeys(bucket_, "album/").empty());

    s3().clearRequestLog(bucket_);
    auto root = request("PROPFIND", "/Velmora/", {"Depth: 1"});
    EXPECT_NE(root.body.find("/Velmora/renamed/"), std::string::npos) << root.body;
    EXPECT_EQ(root.body.find("/Velmora/album/"), std::string::npos) << root.body;
    ASSERT_EQ(status(request("PROPFIND", "/Velmora/renamed/", {"Depth: 1"})), "207 Multi-Status");
    EXPECT_EQ(s3().requestLog(bucket_).size(), 1u);  // the new folder's listing, once

    // A file's delete is journaled and answered: no request, and it is gone from the folder.
    s3().clearRequestLog(bucket_);
    for (const char* name : {"0.jpg", "1.jpg"})
        EXPECT_EQ(status(request("DELETE", std::string("/Velmora/renamed/") + name)), "204 No Content");
    auto folder = request("PROPFIND", "/Velmora/renamed/", {"Depth: 1"});
    EXPECT_EQ(folder.body.find("/renamed/0.jpg<"), std::string::npos) << folder.body;
    EXPECT_EQ(folder.body.find("/renamed/1.jpg<"), std::string::npos) << folder.body;
    EXPECT_NE(folder.body.find("/renamed/2.jpg<"), std::string::npos) << folder.body;
    EXPECT_EQ(status(request("GET", "/Velmora/renamed/0.jpg")), "404 Not Found");
    EXPECT_TRUE(s3().requestLog(bucket_).empty());
    EXPECT_TRUE(s3().objectExists(bucket_, "renamed/0.jpg"));
    EXPECT_EQ(pendingDeletes(), 2u);

    // The folder's delete takes them along.
    s3().clearRequestLog(bucket_);
    EXPECT_EQ(status(request("DELETE", "/Velmora/renamed/")), "204 No Content");
    EXPECT_EQ(s3().countRequests(bucket_, "POST"), 1u);
    EXPECT_LE(s3().requestLog(bucket_).size(), 3u);  // the listing, the batch, the marker
    EXPECT_EQ(pendingDeletes(), 0u);
    EXPECT_TRUE(s3().listKeys(bucket_, "renamed/").empty());
    EXPECT_EQ(status(request("PROPFIND", "/Velmora/renamed/", {"Depth: 0"})), "404 Not Found");
}

// A file's delete is journaled and carried out later, with the others beside it: it removes only
// the version it was of (another device's newer one stays and shows again), a save after it
// replaces that version without a conflict, and a restart in between loses none of it.
TEST_F(EveryService, AJournaledDeleteRemovesOnlyTheVersionItWasOf) {
    removalSettle_ = 1h;
    start();
    const std::vector<std::string> names = {"theirs.txt", "resaved.txt", "gone.txt", "four.txt", "five.txt"};
    for (const auto& name : names) ASSERT_TRUE(s3().putObject(bucket_, "d/" + name, "stored " + name));
    ASSERT_EQ(status(request("PROPFIND", "/Velmora/d/", {"Depth: 1"})), "207 Multi-Status");
    for (const auto& name : names) ASSERT_EQ(status(request("DELETE", "/Velmora/d/" + name)), "204 No Content") << name;
    ASSERT_TRUE(s3().putObject(bucket_, "d/theirs.txt", "another device's"));
    ASSERT_EQ(status(request("PUT", "/Velmora/d/resaved.txt", {}, "saved after the delete")), "201 Created");

    start();  // the journal is all that carries the deletes over
    ageListings();
    auto folder = request("PROPFIND", "/Velmora/d/", {"Depth: 1"});
    for (const char* name : {"theirs.txt", "gone.txt", "four.txt"})
        EXPECT_EQ(folder.body.find(std::string("/d/") + name + "<"), std::string::npos) << name;
    EXPECT_EQ(status(request("GET", "/Velmora/d/gone.txt")), "404 Not Found");
    EXPECT_EQ(request("GET", "/Velmora/d/resaved.txt").body, "saved after the delete");

    s3().clearRequestLog(bucket_);
    ASSERT_TRUE(drive_->bridge->uploads()->carryOutRemovals("d/", 60s).ok());
    // One listing checks them all; the one it shows changed gets a HEAD (whose version is it?).
    EXPECT_EQ(s3().countRequests(bucket_, "GET"), 1u);
    EXPECT_EQ(s3().countRequests(bucket_, "HEAD"), 1u);
    EXPECT_EQ(s3().countRequests(bucket_, "POST"), 1u);
    EXPECT_EQ(s3().countRequests(bucket_, "DELETE"), 0u);
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "d/theirs.txt"), "another device's");
    EXPECT_EQ(s3().getObject(bucket_, "d/resaved.txt"), "saved after the delete");
    for (const char* name : {"gone.txt", "four.txt", "five.txt"})
        EXPECT_FALSE(s3().objectExists(bucket_, std::string("d/") + name)) << name;
    EXPECT_TRUE(conflictCopies("").empty());
    folder = request("PROPFIND", "/Velmora/d/", {"Depth: 1"});
    EXPECT_NE(folder.body.find("/d/theirs.txt<"), std::string::npos) << folder.body;
    EXPECT_EQ(pendingDeletes(), 0u);
}

// A move or copy comes after the deletes waiting under its folders: it neither carries a deleted
// file along nor has one deleted after it arrived, and with the bucket out of reach it changes
// nothing.
TEST_F(EveryService, AMoveComesAfterTheDeletesUnderItsFolders) {
    removalSettle_ = 1h;
    start();
    for (const char* key : {"src/a.txt", "src/b.txt", "dst.txt"}) ASSERT_TRUE(s3().putObject(bucket_, key, key));
    ASSERT_EQ(status(request("PROPFIND", "/Velmora/src/", {"Depth: 1"})), "207 Multi-Status");
    ASSERT_EQ(status(request("PROPFIND", "/Velmora/", {"Depth: 1"})), "207 Multi-Status");
    ASSERT_EQ(status(request("DELETE", "/Velmora/src/a.txt")), "204 No Content");
    ASSERT_EQ(status(request("DELETE", "/Velmora/dst.txt")), "204 No Content");
    transport_->setDown(true);
    EXPECT_EQ(status(request("MOVE", "/Velmora/src/", {destination("/Velmora/moved/")})), "503 Service Unavailable");
    transport_->setDown(false);
    EXPECT_EQ(s3().listKeys(bucket_, "src/"), (std::vector<std::string>{"src/a.txt", "src/b.txt"}));
    EXPECT_EQ(status(request("MOVE", "/Velmora/src/", {destination("/Velmora/moved/")})), "201 Created");
    // A stored file moved over one deleted here: the delete goes first, then the copy arrives.
    EXPECT_EQ(status(request("MOVE", "/Velmora/moved/b.txt", {destination("/Velmora/dst.txt")})), "201 Created");
    settle();
    EXPECT_TRUE(s3().listKeys(bucket_, "src/").empty());
    EXPECT_TRUE(s3().listKeys(bucket_, "moved/").empty());
    EXPECT_EQ(s3().getObject(bucket_, "dst.txt"), "src/b.txt");
}

// A folder that is only the objects under it (made by another program, no marker object) stays
// when its last file is deleted or moved out, as on a disk, until it is removed itself: `rm -r`
// deletes the files, then the folder.
TEST_F(EveryService, AFolderStaysWhenItsLastEntryGoesUntilItIsRemovedItself) {
    for (const char* key : {"bare/only.txt", "bare2/only.txt", "bare3/sub/x.txt"}) ASSERT_TRUE(s3().putObject(bucket_, key, "x"));
    for (const char* folder : {"/Velmora/bare/", "/Velmora/bare2/", "/Velmora/bare3/"})
        ASSERT_EQ(status(request("PROPFIND", folder, {"Depth: 1"})), "207 Multi-Status");
    EXPECT_EQ(status(request("DELETE", "/Velmora/bare/only.txt")), "204 No Content");
    EXPECT_EQ(status(request("MOVE", "/Velmora/bare2/only.txt", {destination("/Velmora/moved.txt")})), "201 Created");
    EXPECT_EQ(status(request("MOVE", "/Velmora/bare3/sub/", {destination("/Velmora/sub/")})), "201 Created");
    settle();  // the file's delete, carried out in the background
    for (const char* folder : {"bare/", "bare2/", "bare3/"}) {
        EXPECT_EQ(status(request("PROPFIND", std::string("/Velmora/") + folder, {"Depth: 1"})), "207 Multi-Status")
            << folder;
        EXPECT_EQ(s3().listKeys(bucket_, folder), std::vector<std::string>{folder});
    }
    EXPECT_EQ(status(request("DELETE", "/Velmora/bare/")), "204 No Content");
    EXPECT_EQ(status(request("PROPFIND", "/Velmora/bare/", {"Depth: 0"})), "404 Not Found");
    EXPECT_TRUE(s3().listKeys(bucket_, "bare/").empty());
    // The last of two files deleted one after the other, the folder listed again between them
    // (the bucket still had the first, its delete waiting).
    for (const char* key : {"bare4/a.txt", "bare4/b.txt"}) ASSERT_TRUE(s3().putObject(bucket_, key, "x"));
    ageListings();
    ASSERT_EQ(status(request("PROPFIND", "/Velmora/bare4/", {"Depth: 1"})), "207 Multi-Status");
    EXPECT_EQ(status(request("DELETE", "/Velmora/bare4/a.txt")), "204 No Content");
    ageListings();
    ASSERT_EQ(status(request("PROPFIND", "/Velmora/bare4/", {"Depth: 1"})), "207 Multi-Status");
    EXPECT_EQ(status(request("DELETE", "/Velmora/bare4/b.txt")), "204 No Content");
    settle();
    EXPECT_EQ(s3().listKeys(bucket_, "bare4/"), std::vector<std::string>{"bare4/"});
}

// An editor's save renamed onto a name the folder's listing shows free costs no request; should
// another device have put a file there since, the upload's condition finds it and both are kept.
TEST_F(EveryService, ASaveRenamedOntoANameTakenMeanwhileKeepsBoth) {
    ASSERT_EQ(status(request("PROPFIND", "/Velmora/", {"Depth: 1"})), "207 Multi-Status");
    ASSERT_TRUE(s3().putObject(bucket_, "doc.txt", "theirs"));
    s3().clearRequestLog(bucket_);
    ASSERT_EQ(status(request("PUT", "/Velmora/doc.tmp", {}, "mine")), "201 Created");
    EXPECT_EQ(status(request("MOVE", "/Velmora/doc.tmp", {destination("/Velmora/doc.txt")})), "201 Created");
    EXPECT_EQ(s3().countRequests(bucket_, "HEAD"), 0u);
    EXPECT_EQ(s3().countRequests(bucket_, "GET"), 0u);
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "doc.txt"), "theirs");
    ASSERT_EQ(conflictCopies("").size(), 1u);
    EXPECT_EQ(s3().getObject(bucket_, conflictCopies("")[0]), "mine");
    EXPECT_FALSE(s3().objectExists(bucket_, "doc.tmp"));
}

TEST_F(EveryService, AFolderMoveSentAgainWhileTheFirstRunsIsRefusedAndTheFirstMovesEverything) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s3().putObject(bucket_, "album/" + std::to_string(i) + ".jpg", "photo"));
    test::S3Faults hold;
    hold.holdWrites = "renamed/";
    ASSERT_TRUE(s3().setFaults(bucket_, hold));
    const std::vector<std::string> move{destination("/Velmora/renamed/"), "Overwrite: F"};
    std::string first;
    std::thread mover([&] { first = status(request("MOVE", "/Velmora/album/", move)); });
    waitForHeldWrite("renamed/0.jpg");
    auto again = request("MOVE", "/Velmora/album/", move);
    EXPECT_EQ(status(again), "423 Locked");
    EXPECT_EQ(std::count(again.body.begin(), again.body.end(), '\n'), 1) << again.body;
    test::S3Faults release;
    release.holdWrites = "";
    ASSERT_TRUE(s3().setFaults(bucket_, release));
    mover.join();
    EXPECT_EQ(first, "201 Created");
    EXPECT_EQ(s3().listKeys(bucket_, "renamed/").size(), 5u);
    EXPECT_TRUE(s3().listKeys(bucket_, "album/").empty());
}

// --- The bucket out of reach ---

struct OfflineCase {
    const char* name;
    const char* method;
    const char* path;
    const char* to;  // MOVE only
    const char* answer;
    std::map<std::string, std::string> bucketAfter;  // key -> content once the bucket is back
    std::vector<std::string> goneAfter;
};

const std::map<std::string, std::string> kAllKept = {
    {"box/kept.txt", "kept"}, {"box/edited.txt", "edited offline"}, {"box/new.txt", "new offline"}};

std::map<std::string, std::string> without(std::string key) {
    auto all = kAllKept;
    all.erase(key);
    return all;
}

const OfflineCase kOfflineCases[] = {
    {"DeleteOfASaveThatNeverWentOut", "DELETE", "/Velmora/box/new.txt", nullptr, "204 No Content",
     without("box/new.txt"), {"box/new.txt"}},
    // Journaled like a save, and carried out once the bucket is back.
    {"DeleteOfAStoredFile", "DELETE", "/Velmora/box/kept.txt", nullptr, "204 No Content", without("box/kept.txt"),
     {"box/kept.txt"}},
    {"DeleteOfAStoredFileWithASaveWaiting", "DELETE", "/Velmora/box/edited.txt", nullptr, "503 Service Unavailable",
     kAllKept, {}},
    {"DeleteOfTheFolder", "DELETE", "/Velmora/box/", nullptr, "503 Service Unavailable", kAllKept, {}},
    {"MoveOfAStoredFile", "MOVE", "/Velmora/box/kept.txt", "/Velmora/box/moved.txt", "503 Service Unavailable",
     kAllKept, {"box/moved.txt"}},
    // Nothing of it is in the bucket and the folder's listing shows the name free: it moves here
    // and now, and uploads under its new name (on the condition that nothing is there) once the
    // bucket is back.
    {"MoveOfASaveThatNeverWentOut", "MOVE", "/Velmora/box/new.txt", "/Velmora/box/moved.txt", "201 Created",
     {{"box/kept.txt", "kept"}, {"box/edited.txt", "edited offline"}, {"box/moved.txt", "new offline"}},
     {"box/new.txt"}},
    {"MoveOfTheFolder", "MOVE", "/Velmora/box/", "/Velmora/elsewhere/", "503 Service Unavailable", kAllKept,
     {"elsewhere/kept.txt"}},
};

class OfflineChange : public EveryService, public ::testing::WithParamInterface<OfflineCase> {};

TEST_P(OfflineChange, HappensWholeOrChangesNothing) {
    const auto& c = GetParam();
    ASSERT_TRUE(s3().putObject(bucket_, "box/kept.txt", "kept"));
    ASSERT_TRUE(s3().putObject(bucket_, "box/edited.txt", "stored"));
    ASSERT_EQ(status(request("PROPFIND", "/Velmora/box/", {"Depth: 1"})), "207 Multi-Status");
    ASSERT_EQ(request("GET", "/Velmora/box/kept.txt").body, "kept");
    transport_->setDown(true);
    ASSERT_EQ(status(request("PUT", "/Velmora/box/edited.txt", {}, "edited offline")), "201 Created");
    ASSERT_EQ(status(request("PUT", "/Velmora/box/new.txt", {}, "new offline")), "201 Created");

    std::vector<std::string> headers;
    if (c.to) headers = {destination(c.to), "Overwrite: F"};
    auto answer = request(c.method, c.path, headers);
    EXPECT_EQ(status(answer), c.answer);
    if (std::string(c.answer) == "503 Service Unavailable") {
        EXPECT_EQ(std::count(answer.body.begin(), answer.body.end(), '\n'), 1) << answer.body;
        // What was there is still served.
        EXPECT_EQ(request("GET", "/Velmora/box/kept.txt").body, "kept");
        EXPECT_EQ(request("GET", "/Velmora/box/edited.txt").body, "edited offline");
        EXPECT_EQ(request("GET", "/Velmora/box/new.txt").body, "new offline");
    }

    transport_->setDown(false);
    settle();
    for (const auto& [key, content] : c.bucketAfter) EXPECT_EQ(s3().getObject(bucket_, key), content) << key;
    for (const auto& key : c.goneAfter) EXPECT_FALSE(s3().objectExists(bucket_, key)) << key;
    EXPECT_TRUE(conflictCopies("").empty());
}

INSTANTIATE_TEST_SUITE_P(EveryService, OfflineChange, ::testing::ValuesIn(kOfflineCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(EveryService, AnOutOfReachFolderListsAsLastSeenWithTheSavesSince) {
    ASSERT_TRUE(s3().putObject(bucket_, "seen/a.txt", "a"));
    ASSERT_TRUE(s3().putObject(bucket_, "seen/b.txt", "b"));
    ASSERT_TRUE(s3().putObject(bucket_, "never/c.txt", "c"));
    ASSERT_EQ(status(request("PROPFIND", "/Velmora/seen/", {"Depth: 1"})), "207 Multi-Status");
    ageListings();
    transport_->setDown(true);
    ASSERT_EQ(status(request("PUT", "/Velmora/seen/new.txt", {}, "new")), "201 Created");

    auto listed = request("PROPFIND", "/Velmora/seen/", {"Depth: 1"});
    EXPECT_EQ(status(listed), "207 Multi-Status");
    for (const char* name : {"/Velmora/seen/a.txt", "/Velmora/seen/b.txt", "/Velmora/seen/new.txt"})
        EXPECT_NE(listed.body.find(name), std::string::npos) << name << "\n" << listed.body;
    EXPECT_EQ(status(request("PROPFIND", "/Velmora/seen/a.txt", {"Depth: 0"})), "207 Multi-Status");
    EXPECT_EQ(status(request("PROPFIND", "/Velmora/never/", {"Depth: 1"})), "502 Bad Gateway");
    EXPECT_TRUE(report().offline);

    // A restart while out of reach shows the same.
    start();
    listed = request("PROPFIND", "/Velmora/seen/", {"Depth: 1"});
    EXPECT_EQ(status(listed), "207 Multi-Status");
    for (const char* name : {"/Velmora/seen/a.txt", "/Velmora/seen/b.txt", "/Velmora/seen/new.txt"})
        EXPECT_NE(listed.body.find(name), std::string::npos) << name << "\n" << listed.body;
    EXPECT_EQ(request("GET", "/Velmora/seen/new.txt").body, "new");
}

// A bucket that takes connections and answers nothing: a save into a folder whose listing aged
// is answered after the bounded parent check (the client's own 10 s read is the guard), and lands
// once the bucket answers again.
TEST_F(EveryService, ASilentBucketDoesNotHoldUpASave) {
    ASSERT_TRUE(s3().putObject(bucket_, "quiet/a.txt", "a"));
    ASSERT_EQ(status(request("PROPFIND", "/Velmora/quiet/", {"Depth: 1"})), "207 Multi-Status");
    ageListings();
    test::S3Faults silent;
    silent.stallAllMs = 120000;
    ASSERT_TRUE(s3().setFaults(bucket_, silent));
    EXPECT_EQ(status(request("PUT", "/Velmora/quiet/b.txt", {}, "saved")), "201 Created");
    ASSERT_TRUE(s3().resetFaults(bucket_));
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "quiet/b.txt"), "saved");
}

// --- A service that slows writes down ---

TEST_F(EveryService, RapidSavesOfOneKeyOnAServiceThatSlowsWritesDownLandTheNewest) {
    test::S3Faults slow;
    slow.slowDown = true;
    ASSERT_TRUE(s3().setFaults(bucket_, slow));
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(status(request("PUT", "/Velmora/rapid.txt", {}, "save " + std::to_string(i))), "201 Created");
        std::this_thread::sleep_for(100ms);  // an editor saving every tenth of a second
    }
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "rapid.txt"), "save 5");
    EXPECT_TRUE(conflictCopies("").empty());
    EXPECT_FALSE(report().offline);
    EXPECT_EQ(report().couldNotUpload, 0u);
}

}  // namespace
}  // namespace velmora
