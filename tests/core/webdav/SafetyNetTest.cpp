// Recently Deleted and earlier versions: what deletes, moves and saves keep in the bucket's hidden
// folder, that nothing of it shows or can be reached through the drive, its expiry and restores.
// Against the signature-checking S3 test server, through running drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/drive/SafetyNet.h"
#include "core/net/CurlHttpTransport.h"
#include "support/InterposingTransport.h"
#include "support/ManualClock.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"
#include "support/TestEnvironment.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDeleted = ".velmora/deleted/";
constexpr const char* kVersions = ".velmora/versions/";

std::string status(const test::ParsedResponse& r) {
    return r.statusLine.size() > 9 ? r.statusLine.substr(9) : "";
}

// What a hidden prefix holds: original key -> the stamps it is kept under.
std::map<std::string, std::set<std::string>> keptUnder(const std::vector<std::string>& keys,
                                                       const std::string& prefix) {
    std::map<std::string, std::set<std::string>> kept;
    for (const auto& key : keys) {
        if (!key.starts_with(prefix)) continue;
        const std::string rest = key.substr(prefix.size());
        const auto slash = rest.find('/');
        if (slash == std::string::npos) continue;
        kept[rest.substr(slash + 1)].insert(rest.substr(0, slash));
    }
    return kept;
}

class SafetyNetTest : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(s3().available()) << s3().startError(); }

    // A file's delete waits `removalSettle` (on the real clock) before it is carried out; tests that
    // look at the bucket before that, or count requests, start the drive with 1h and carry the
    // deletes out themselves (carryOut).
    std::unique_ptr<test::TestDrive> drive(const std::string& bucket, bool encrypted = false,
                                           std::filesystem::path root = {}, std::chrono::milliseconds settle = 250ms,
                                           std::chrono::milliseconds removalSettle = 1s) {
        drive::DriveState::Options options;
        options.clock = clock_;
        options.hostName = "deskhost";
        options.tidySafetyNet = false;  // the tests run it themselves
        options.queue.settle = settle;
        options.queue.removalSettle = removalSettle;
        auto made = std::make_unique<test::TestDrive>(test::testBucketSettings(bucket, encrypted), transport_,
                                                      std::move(root), options);
        EXPECT_TRUE(made->started());
        return made;
    }
    r2::R2Client client(const std::string& bucket, bool encrypted = false) {
        return r2::R2Client(test::testBucketSettings(bucket, encrypted), std::make_shared<net::CurlHttpTransport>());
    }
    drive::SafetyNet net(int days = 30) { return drive::SafetyNet({days, "cli-host", clock_}); }
    static void settle(test::TestDrive& d) { ASSERT_TRUE(d.bridge->uploads()->waitUntilIdle(30s)); }
    // Carries out at once the deletes waiting for a key, or under a folder prefix ending in "/".
    static void carryOut(test::TestDrive& d, const std::string& keyOrPrefix) {
        auto done = d.bridge->uploads()->carryOutRemovals(keyOrPrefix, 60s);
        ASSERT_TRUE(done.ok()) << done.error().description;
    }
    static test::S3TestServer& s3() { return test::S3TestServer::instance(); }
    // Every name a drive shows anywhere for the root and `folder`: PROPFIND Depth 1 and the index page.
    static std::string everythingShown(test::TestDrive& d, const std::string& folder = "") {
        return d.request("PROPFIND", "/Velmora/" + folder, {"Depth: 1"}).body +
               d.request("GET", "/Velmora/" + folder).body;
    }

    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    std::shared_ptr<test::InterposingTransport> transport_ = std::make_shared<test::InterposingTransport>();
};

// Every kind of delete keeps what it removes under one stamp of Recently Deleted, with its
// metadata, and afterwards nothing of it shows in any listing of the drive.
TEST_F(SafetyNetTest, EveryDeleteKeepsWhatItRemovesAndNothingOfItShows) {
    const struct {
        const char* name;
        bool encrypted;
        bool pending;  // the save is still waiting for its upload when it is deleted
        std::vector<std::pair<std::string, std::string>> files;  // put first (a key ending in "/": MKCOL)
        const char* deleted;
        std::set<std::string> kept;
    } rows[] = {
        {"file", false, false, {{"notes.txt", "my notes"}}, "notes.txt", {"notes.txt"}},
        {"empty folder", false, false, {{"Empty/", ""}}, "Empty", {"Empty/"}},
        {"nested folder",
         false,
         false,
         {{"Top/", ""},
          {"Top/a.txt", "a"},
          {"Top/Sub/", ""},
          {"Top/Sub/b.txt", "bb"},
          {"Top/Sub/Deeper/", ""},
          {"Top/Sub/Deeper/c.txt", "ccc"}},
         "Top",
         {"Top/", "Top/a.txt", "Top/Sub/", "Top/Sub/b.txt", "Top/Sub/Deeper/", "Top/Sub/Deeper/c.txt"}},
        {"pending-only file", false, true, {{"draft.txt", "never uploaded"}}, "draft.txt", {"draft.txt"}},
        {"encrypted file", true, false, {{"secret.txt", "sealed words"}}, "secret.txt", {"secret.txt"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bucket = s3().createBucket("netdelete");
        auto d = drive(bucket, row.encrypted, {}, row.pending ? 3s : 250ms, 1h);
        for (const auto& [key, content] : row.files) {
            if (key.back() == '/') {
                ASSERT_EQ(status(d->request("MKCOL", "/Velmora/" + key)), "201 Created");
            } else {
                ASSERT_EQ(status(d->request("PUT", "/Velmora/" + key, {}, content)), "201 Created");
            }
        }
        std::map<std::string, std::string> stored;  // the stored form of each uploaded file
        if (!row.pending) {
            settle(*d);
            for (const auto& [key, content] : row.files)
                if (key.back() != '/') stored[key] = s3().getObject(bucket, key).value_or("<missing>");
        }
        ASSERT_EQ(status(d->request("DELETE", "/Velmora/" + std::string(row.deleted))), "204 No Content");
        const bool waits = !d->bridge->uploads()->removalsUnder(row.deleted).empty();
        // A file only the bucket holds is gone from the drive at once, while the bucket still has
        // it until its delete is carried out; the rest is deleted before the answer.
        EXPECT_EQ(waits, !row.pending && row.files.size() == 1 && row.files.front().first.back() != '/');
        if (waits) {
            EXPECT_EQ(status(d->request("GET", "/Velmora/" + std::string(row.deleted))), "404 Not Found");
            EXPECT_EQ(everythingShown(*d).find(row.deleted), std::string::npos);
            EXPECT_TRUE(s3().objectExists(bucket, row.deleted));
            EXPECT_TRUE(keptUnder(s3().listKeys(bucket), kDeleted).empty());
            carryOut(*d, row.deleted);
        } else {
            for (const auto& [key, content] : row.files) EXPECT_FALSE(s3().objectExists(bucket, key)) << key;
        }
        settle(*d);

        const auto keys = s3().listKeys(bucket);
        const auto kept = keptUnder(keys, kDeleted);
        std::set<std::string> originals;
        std::set<std::string> stamps;
        for (const auto& [original, under] : kept) {
            originals.insert(original);
            stamps.insert(under.begin(), under.end());
        }
        EXPECT_EQ(originals, row.kept);
        EXPECT_EQ(stamps.size(), 1u) << "one delete, one stamp";
        for (const auto& key : keys) EXPECT_TRUE(key.starts_with(".velmora/")) << key << " is still in the bucket";
        if (stamps.size() != 1) continue;
        const std::string stamp = *stamps.begin();
        EXPECT_TRUE(stamp.find("_deskhost_") != std::string::npos) << stamp;
        for (const auto& [key, content] : row.files) {
            const std::string hidden = kDeleted + stamp + "/" + key;
            auto metadata = s3().objectMetadata(bucket, hidden);
            EXPECT_EQ(metadata["x-amz-meta-velmora-kept-from"], key);
            EXPECT_EQ(metadata["x-amz-meta-velmora-kept-by"], "deskhost");
            EXPECT_EQ(metadata["x-amz-meta-velmora-kept-at"], "2024-05-06T07:00:00Z");
            if (key.back() == '/') continue;
            auto copy = s3().getObject(bucket, hidden);
            if (row.pending) {
                EXPECT_EQ(copy, content);
            } else {
                // Kept as stored: a sealed file stays sealed, with its marker.
                EXPECT_EQ(copy, stored[key]);
                EXPECT_EQ(metadata.count("x-amz-meta-encrypted"), row.encrypted ? 1u : 0u);
            }
        }
        // Nothing of it, and nothing of the hidden folder, anywhere the drive shows names.
        const std::string shown = everythingShown(*d);
        EXPECT_EQ(shown.find(".velmora"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(row.deleted), std::string::npos) << shown;
        // A second drive on the bucket (a fresh cache) sees the same.
        auto other = drive(bucket, row.encrypted);
        const std::string otherShown = everythingShown(*other);
        EXPECT_EQ(otherShown.find(".velmora"), std::string::npos) << otherShown;
        EXPECT_EQ(status(other->request("PROPFIND", "/Velmora/.velmora/", {"Depth: 1"})), "404 Not Found");
    }
}

// The copy comes before the delete: a delete that fails after the copy leaves both (a duplicate,
// never nothing), and a copy that fails deletes nothing. A folder's delete answers the failure; a
// file's is answered at once and reads as gone, the bucket keeps the file while the fault lasts,
// and once it is gone the delete is carried out with exactly one copy kept.
TEST_F(SafetyNetTest, AFailureBetweenCopyAndDeleteLeavesBothAndAFailedCopyDeletesNothing) {
    const struct {
        const char* name;
        const char* failing;  // the request that fails: "copy" or "delete"
        bool folder;
    } rows[] = {
        {"file, delete fails", "delete", false},
        {"folder, delete fails", "delete", true},
        {"file, copy fails", "copy", false},
        {"folder, copy fails", "copy", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bucket = s3().createBucket("netcrash");
        auto d = drive(bucket, false, {}, 250ms, 1h);
        const std::string path = row.folder ? "Box" : "one.txt";
        const std::vector<std::string> files =
            row.folder ? std::vector<std::string>{"Box/x.txt", "Box/y.txt"} : std::vector<std::string>{"one.txt"};
        if (row.folder) {
            ASSERT_EQ(status(d->request("MKCOL", "/Velmora/Box")), "201 Created");
        }
        for (const auto& key : files)
            ASSERT_EQ(status(d->request("PUT", "/Velmora/" + key, {}, "body of " + key)), "201 Created");
        settle(*d);
        const std::string failing = row.failing;
        transport_->setBefore([&](net::TransportRequest& request) -> std::optional<Result<net::TransportResponse>> {
            const bool copy = request.method == "PUT" && request.url.find("/.velmora/") != std::string::npos;
            const bool remove = request.method == "DELETE" ||
                                (request.method == "POST" && request.url.find("delete") != std::string::npos);
            if ((failing == "copy" && copy) || (failing == "delete" && remove))
                return Result<net::TransportResponse>(Error{"curl", 7, "Failed to connect: the link broke"});
            return std::nullopt;
        });
        const auto answer = status(d->request("DELETE", "/Velmora/" + path));
        if (row.folder) {
            transport_->setBefore({});
            EXPECT_NE(answer, "204 No Content");
        } else {
            EXPECT_EQ(answer, "204 No Content");
            EXPECT_EQ(status(d->request("GET", "/Velmora/" + path)), "404 Not Found");
            EXPECT_EQ(everythingShown(*d).find(path), std::string::npos);
            // Tried while the fault lasts: it fails, and is kept to be tried again.
            EXPECT_FALSE(d->bridge->uploads()->carryOutRemovals(path, 60s).ok());
            EXPECT_EQ(d->bridge->uploads()->removalsUnder(path), std::vector<std::string>{path});
            EXPECT_EQ(status(d->request("GET", "/Velmora/" + path)), "404 Not Found");
        }
        const auto keys = s3().listKeys(bucket);
        const auto kept = keptUnder(keys, kDeleted);
        for (const auto& key : files) {
            EXPECT_TRUE(s3().objectExists(bucket, key)) << key << " went";
            if (failing == "delete" && kept.count(key)) {
                EXPECT_EQ(s3().getObject(bucket, std::string(kDeleted) + *kept.at(key).begin() + "/" + key),
                          "body of " + key);
            }
            EXPECT_EQ(kept.count(key), failing == "delete" ? 1u : 0u) << key;
        }
        if (row.folder) {
            // The drive still shows the folder, and a second try completes the delete.
            EXPECT_NE(everythingShown(*d).find(path), std::string::npos);
            EXPECT_EQ(status(d->request("DELETE", "/Velmora/" + path)), "204 No Content");
        } else {
            // The fault gone, the waiting delete is carried out.
            transport_->setBefore({});
            carryOut(*d, path);
        }
        settle(*d);
        for (const auto& key : files) EXPECT_FALSE(s3().objectExists(bucket, key));
        if (row.folder) continue;  // a retried folder delete keeps its own copy once more
        const auto keptAfter = keptUnder(s3().listKeys(bucket), kDeleted);
        for (const auto& key : files) {
            ASSERT_EQ(keptAfter.count(key), 1u) << key;
            ASSERT_EQ(keptAfter.at(key).size(), 1u) << key << " kept once";
            EXPECT_EQ(s3().getObject(bucket, std::string(kDeleted) + *keptAfter.at(key).begin() + "/" + key),
                      "body of " + key);
        }
    }
}

// A save over another device's file keeps that file as an earlier version; this drive's own save
// of a moment ago is replaced without one, and one older than the window is kept again.
TEST_F(SafetyNetTest, ASaveKeepsAnotherDevicesVersionButNotItsOwnRecentSave) {
    const std::string bucket = s3().createBucket("netversion");
    ASSERT_TRUE(s3().putObject(bucket, "report.txt", "written on the laptop"));
    auto d = drive(bucket);
    // The listing tells the drive which version the save builds on.
    ASSERT_EQ(status(d->request("PROPFIND", "/Velmora/", {"Depth: 1"})), "207 Multi-Status");
    ASSERT_EQ(status(d->request("PUT", "/Velmora/report.txt", {}, "first edit here")), "201 Created");
    settle(*d);
    auto versions = keptUnder(s3().listKeys(bucket, kVersions), kVersions);
    ASSERT_EQ(versions["report.txt"].size(), 1u);
    const std::string first = std::string(kVersions) + *versions["report.txt"].begin() + "/report.txt";
    EXPECT_EQ(s3().getObject(bucket, first), "written on the laptop");

    // Saved again at once, and again: an editor's autosave keeps nothing more.
    clock_->advance(1s);
    ASSERT_EQ(status(d->request("PUT", "/Velmora/report.txt", {}, "second edit")), "201 Created");
    settle(*d);
    clock_->advance(20s);
    // As editors save: a temporary file written, then renamed over the file.
    ASSERT_EQ(status(d->request("PUT", "/Velmora/.report.txt.tmp", {}, "third edit")), "201 Created");
    ASSERT_EQ(status(d->request("MOVE", "/Velmora/.report.txt.tmp", {"Destination: /Velmora/report.txt"})),
              "204 No Content");
    settle(*d);
    EXPECT_EQ(s3().getObject(bucket, "report.txt"), "third edit");
    EXPECT_EQ(keptUnder(s3().listKeys(bucket, kVersions), kVersions)["report.txt"].size(), 1u);

    // Past the window, its own older save is an earlier version worth keeping.
    clock_->advance(6min);
    ASSERT_EQ(status(d->request("PUT", "/Velmora/report.txt", {}, "next day's edit")), "201 Created");
    settle(*d);
    versions = keptUnder(s3().listKeys(bucket, kVersions), kVersions);
    ASSERT_EQ(versions["report.txt"].size(), 2u);
    EXPECT_EQ(s3().getObject(bucket, "report.txt"), "next day's edit");
    std::set<std::string> contents;
    for (const auto& stamp : versions["report.txt"])
        contents.insert(s3().getObject(bucket, std::string(kVersions) + stamp + "/report.txt").value_or(""));
    EXPECT_EQ(contents, (std::set<std::string>{"written on the laptop", "third edit"}));

    // A file changed elsewhere after this drive saw it is not replaced (the save becomes a conflict
    // copy), so no version is kept for it; the copy stays what it is.
    ASSERT_TRUE(s3().putObject(bucket, "report.txt", "changed elsewhere meanwhile"));
    ASSERT_EQ(status(d->request("PUT", "/Velmora/report.txt", {}, "edit over a stale base")), "201 Created");
    settle(*d);
    EXPECT_EQ(s3().getObject(bucket, "report.txt"), "changed elsewhere meanwhile");
    EXPECT_EQ(keptUnder(s3().listKeys(bucket, kVersions), kVersions)["report.txt"].size(), 2u);
}

// What the safety net costs: a file's delete, carried out, a HEAD and a copy more than the check of
// its version and the delete; a folder's a HEAD and a copy per object (16 at once), its deletes
// still one DeleteObjects batch; files of a folder deleted one by one go together, checked by one
// listing of the folder, kept with a HEAD and a copy each and deleted by one DeleteObjects; a save
// over another device's file a HEAD and a copy, over this drive's own save of a moment ago nothing.
TEST_F(SafetyNetTest, WhatTheSafetyNetCostsInRequests) {
    const std::string bucket = s3().createBucket("netcost");
    auto d = drive(bucket, false, {}, 250ms, 1h);
    for (const char* folder : {"/Velmora/Many", "/Velmora/Loose"})
        ASSERT_EQ(status(d->request("MKCOL", folder)), "201 Created");
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(status(d->request("PUT", "/Velmora/Many/" + std::to_string(i) + ".txt", {}, "n")), "201 Created");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(status(d->request("PUT", "/Velmora/Loose/" + std::to_string(i) + ".txt", {}, "l")), "201 Created");
    ASSERT_EQ(status(d->request("PUT", "/Velmora/one.txt", {}, "1")), "201 Created");
    settle(*d);
    ASSERT_EQ(status(d->request("PROPFIND", "/Velmora/", {"Depth: 1"})), "207 Multi-Status");

    s3().clearRequestLog(bucket);
    ASSERT_EQ(status(d->request("DELETE", "/Velmora/one.txt")), "204 No Content");
    EXPECT_TRUE(s3().requestLog(bucket).empty()) << "answered from the listing, carried out later";
    carryOut(*d, "one.txt");
    // The copy's HEAD, conditioned on the version the delete was of, checks that version too.
    EXPECT_EQ(s3().countRequests(bucket, "HEAD", "one.txt"), 1u);
    EXPECT_EQ(s3().countRequests(bucket, "PUT"), 1u);  // the copy
    EXPECT_EQ(s3().countRequests(bucket, "DELETE", "one.txt"), 1u);
    EXPECT_EQ(s3().requestLog(bucket).size(), 3u);
    EXPECT_FALSE(s3().objectExists(bucket, "one.txt"));

    s3().clearRequestLog(bucket);
    ASSERT_EQ(status(d->request("DELETE", "/Velmora/Many")), "204 No Content");
    EXPECT_EQ(s3().countRequests(bucket, "HEAD"), 41u);  // 40 files and the marker
    EXPECT_EQ(s3().countRequests(bucket, "PUT"), 41u);
    EXPECT_EQ(s3().countRequests(bucket, "POST"), 1u);  // one DeleteObjects for the 40
    EXPECT_LE(s3().requestLog(bucket).size(), 41u * 2 + 4);

    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(status(d->request("DELETE", "/Velmora/Loose/" + std::to_string(i) + ".txt")), "204 No Content");
    s3().clearRequestLog(bucket);
    carryOut(*d, "Loose/");
    EXPECT_EQ(s3().countRequests(bucket, "HEAD"), 10u);  // each copy's, which checks the version
    EXPECT_EQ(s3().countRequests(bucket, "PUT"), 10u);
    EXPECT_EQ(s3().countRequests(bucket, "POST"), 1u);  // one DeleteObjects for the 10
    EXPECT_EQ(s3().requestLog(bucket).size(), 21u);
    EXPECT_EQ(s3().listKeys(bucket, "Loose/"), std::vector<std::string>{"Loose/"});
    EXPECT_EQ(keptUnder(s3().listKeys(bucket, kDeleted), kDeleted).size(), 1u + 41u + 10u);

    ASSERT_TRUE(s3().putObject(bucket, "shared.txt", "from the laptop"));
    clock_->advance(11s);  // the listing is looked at again
    ASSERT_EQ(status(d->request("PROPFIND", "/Velmora/", {"Depth: 1"})), "207 Multi-Status");
    s3().clearRequestLog(bucket);
    ASSERT_EQ(status(d->request("PUT", "/Velmora/shared.txt", {}, "edited here")), "201 Created");
    settle(*d);
    EXPECT_EQ(s3().requestLog(bucket).size(), 3u);  // HEAD, the copy, the save
    s3().clearRequestLog(bucket);
    ASSERT_EQ(status(d->request("PUT", "/Velmora/shared.txt", {}, "edited again")), "201 Created");
    settle(*d);
    EXPECT_EQ(s3().requestLog(bucket).size(), 1u);  // the save alone
}

// With keepDeletedDays 0 nothing is kept and no request is spent on it.
TEST_F(SafetyNetTest, OffKeepsNothingAndCostsNoRequest) {
    const std::string bucket = s3().createBucket("netoff");
    drive::DriveState::Options options;
    options.keepDeletedDays = 0;
    options.queue.settle = 0ms;
    test::TestDrive d(test::testBucketSettings(bucket), nullptr, {}, options);
    ASSERT_TRUE(d.started());
    ASSERT_TRUE(s3().putObject(bucket, "theirs.txt", "another device's"));
    ASSERT_EQ(status(d.request("PROPFIND", "/Velmora/", {"Depth: 1"})), "207 Multi-Status");
    ASSERT_EQ(status(d.request("PUT", "/Velmora/theirs.txt", {}, "mine now")), "201 Created");
    ASSERT_TRUE(d.bridge->uploads()->waitUntilIdle(30s));
    EXPECT_EQ(s3().listKeys(bucket), std::vector<std::string>{"theirs.txt"}) << "no earlier version kept";
    s3().clearRequestLog(bucket);
    ASSERT_EQ(status(d.request("DELETE", "/Velmora/theirs.txt")), "204 No Content");
    carryOut(d, "theirs.txt");
    EXPECT_EQ(s3().listKeys(bucket), std::vector<std::string>{});
    EXPECT_EQ(s3().countRequests(bucket, "PUT"), 0u) << "no copy";
    EXPECT_EQ(s3().countRequests(bucket, "HEAD", "theirs.txt"), 1u) << "only its version checked";
    s3().clearRequestLog(bucket);
    auto tidied = d.bridge->state()->tidySafetyNet(true);
    ASSERT_TRUE(tidied.ok());
    EXPECT_TRUE(s3().requestLog(bucket).empty()) << "no listing of the hidden folder";
    EXPECT_EQ(d.bridge->report().safetyNetDays, 0);
}

// Expiry removes what is older than the setting and nothing else, at most once a day, and counts
// what stays for the status.
TEST_F(SafetyNetTest, ExpiryRemovesOnlyWhatIsOlderThanTheSettingOnceADay) {
    const std::string bucket = s3().createBucket("netexpiry");
    auto d = drive(bucket);
    for (const char* key : {"old.txt", "newer.txt"})
        ASSERT_EQ(status(d->request("PUT", std::string("/Velmora/") + key, {}, key)), "201 Created");
    settle(*d);
    ASSERT_EQ(status(d->request("DELETE", "/Velmora/old.txt")), "204 No Content");
    settle(*d);
    clock_->advance(24h * 20);
    ASSERT_EQ(status(d->request("DELETE", "/Velmora/newer.txt")), "204 No Content");
    settle(*d);
    clock_->advance(24h * 10 + 1h);  // old.txt was kept 30 days and an hour ago, newer.txt 10 days

    auto tidied = d->bridge->state()->tidySafetyNet(false);
    ASSERT_TRUE(tidied.ok()) << tidied.error().description;
    EXPECT_EQ(tidied->removed, 1u);
    auto kept = keptUnder(s3().listKeys(bucket), kDeleted);
    EXPECT_EQ(kept.count("old.txt"), 0u);
    EXPECT_EQ(kept.count("newer.txt"), 1u);
    auto report = d->bridge->report();
    EXPECT_TRUE(report.safetyNetCounted);
    EXPECT_EQ(report.safetyNetObjects, 1u);
    EXPECT_EQ(report.safetyNetBytes, std::string("newer.txt").size());

    // Within a day of that walk, none again: no listing of the hidden folder.
    clock_->advance(23h);
    s3().clearRequestLog(bucket);
    ASSERT_TRUE(d->bridge->state()->tidySafetyNet(false).ok());
    EXPECT_EQ(s3().countRequests(bucket, "GET"), 0u);
    // A day later it runs, and newer.txt (31 days kept by then? no: 10 days and 23 hours) stays.
    clock_->advance(2h);
    tidied = d->bridge->state()->tidySafetyNet(false);
    ASSERT_TRUE(tidied.ok());
    EXPECT_EQ(tidied->removed, 0u);
    EXPECT_EQ(s3().countRequests(bucket, "GET"), 1u);
    EXPECT_EQ(keptUnder(s3().listKeys(bucket), kDeleted).count("newer.txt"), 1u);
}

// Restores bring back a file, a whole folder, a file over one that is there now (which is kept as
// an earlier version first), and a sealed file that a second drive opens.
TEST_F(SafetyNetTest, RestoresBringBackFilesAndFoldersAsASecondDriveReadsThem) {
    const std::string bucket = s3().createBucket("netrestore");
    auto d = drive(bucket, true);
    const std::map<std::string, std::string> files = {{"letter.txt", "dear reader"},
                                                      {"Album/one.jpg", std::string(70000, 'x')},
                                                      {"Album/Inner/two.jpg", "second picture"},
                                                      {"Album/Inner/three.jpg", ""}};
    for (const char* folder : {"/Velmora/Album", "/Velmora/Album/Inner", "/Velmora/Album/Empty"})
        ASSERT_EQ(status(d->request("MKCOL", folder)), "201 Created");
    for (const auto& [key, content] : files)
        ASSERT_EQ(status(d->request("PUT", "/Velmora/" + key, {}, content)), "201 Created");
    settle(*d);
    ASSERT_EQ(status(d->request("DELETE", "/Velmora/letter.txt")), "204 No Content");
    ASSERT_EQ(status(d->request("DELETE", "/Velmora/Album")), "204 No Content");
    settle(*d);

    auto bucketClient = client(bucket);  // no key: kept objects travel as stored
    auto safety = net();
    auto restored = safety.restore(bucketClient, "Album", std::nullopt, std::nullopt);
    ASSERT_TRUE(restored.ok()) << restored.error().description;
    EXPECT_EQ(restored->files, 6u);  // three files and the markers of Album, Inner and Empty
    restored = safety.restore(bucketClient, "letter.txt", std::string("Restored/letter.txt"), std::nullopt);
    ASSERT_TRUE(restored.ok()) << restored.error().description;

    // Over a file that is there now: that one is kept as an earlier version first.
    ASSERT_EQ(status(d->request("PUT", "/Velmora/letter.txt", {}, "a new letter")), "201 Created");
    settle(*d);
    ASSERT_EQ(status(d->request("DELETE", "/Velmora/Restored/letter.txt")), "204 No Content");
    settle(*d);
    restored = safety.restore(bucketClient, "Restored/letter.txt", std::string("letter.txt"), std::nullopt);
    ASSERT_TRUE(restored.ok()) << restored.error().description;
    EXPECT_EQ(restored->replacedKept, 1u);

    auto second = drive(bucket, true);
    for (const auto& [key, content] : files) {
        SCOPED_TRACE(key);
        auto answer = second->request("GET", "/Velmora/" + key);
        EXPECT_EQ(status(answer), "200 OK");
        EXPECT_EQ(answer.body, content);
    }
    EXPECT_EQ(status(second->request("PROPFIND", "/Velmora/Album/Empty/", {"Depth: 0"})), "207 Multi-Status");
    EXPECT_EQ(status(second->request("GET", "/Velmora/Restored/letter.txt")), "404 Not Found");

    // What was restored left Recently Deleted; the letter it replaced is an earlier version.
    auto kept = drive::SafetyNet::list(bucketClient);
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().kind, drive::SafetyNet::Kind::version);
    EXPECT_EQ(kept->front().originalKey, "letter.txt");
    // That version back by its time, as list shows it: the current letter is kept in its turn.
    clock_->advance(1min);
    restored = safety.restore(bucketClient, "letter.txt", std::nullopt, drive::SafetyNet::timeText(kept->front().when));
    ASSERT_TRUE(restored.ok()) << restored.error().description;
    EXPECT_EQ(restored->replacedKept, 1u);
    EXPECT_EQ(second->request("GET", "/Velmora/letter.txt").body, "a new letter");
    kept = drive::SafetyNet::list(bucketClient);
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ(s3().getObject(bucket, kept->front().key).has_value(), true);
    EXPECT_NE(kept->front().key, kept->back().key);
}

// `rm -r` and file managers delete a folder file by file, leaves first: a restore of the folder
// brings back everything that one delete removed, and not a file of it deleted hours before;
// whether the files' deletes were still waiting when the folder's came (and went with it) or had
// each been carried out already.
TEST_F(SafetyNetTest, AFolderDeletedFileByFileComesBackWhole) {
    const struct {
        const char* name;
        bool eachCarriedOut;  // every file's delete is carried out before the next request
    } rows[] = {
        {"taken along by the folder's delete", false},
        {"each carried out on its own", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bucket = s3().createBucket("netrmr");
        auto d = drive(bucket, false, {}, 250ms, 1h);
        for (const char* folder : {"/Velmora/Work", "/Velmora/Work/Sub"})
            ASSERT_EQ(status(d->request("MKCOL", folder)), "201 Created");
        const std::vector<std::string> files = {"Work/a.txt", "Work/Sub/b.txt", "Work/Sub/c.txt", "Work/old.txt"};
        for (const auto& key : files)
            ASSERT_EQ(status(d->request("PUT", "/Velmora/" + key, {}, "content of " + key)), "201 Created");
        settle(*d);
        ASSERT_EQ(status(d->request("DELETE", "/Velmora/Work/old.txt")), "204 No Content");
        carryOut(*d, "Work/old.txt");
        clock_->advance(2h);
        for (const char* path : {"Work/Sub/b.txt", "Work/Sub/c.txt", "Work/Sub/", "Work/a.txt", "Work/"}) {
            ASSERT_EQ(status(d->request("DELETE", std::string("/Velmora/") + path)), "204 No Content") << path;
            if (row.eachCarriedOut) carryOut(*d, path);
            clock_->advance(2s);
        }
        EXPECT_TRUE(d->bridge->uploads()->removalsUnder("Work/").empty());
        ASSERT_TRUE(s3().listKeys(bucket, "Work/").empty());

        auto bucketClient = client(bucket);
        auto restored = net().restore(bucketClient, "Work", std::nullopt, std::nullopt);
        ASSERT_TRUE(restored.ok()) << restored.error().description;
        EXPECT_EQ(restored->files, 5u);  // three files and two folders
        auto other = drive(bucket);
        for (const auto& key : {"Work/a.txt", "Work/Sub/b.txt", "Work/Sub/c.txt"})
            EXPECT_EQ(other->request("GET", std::string("/Velmora/") + key).body, std::string("content of ") + key);
        EXPECT_EQ(status(other->request("GET", "/Velmora/Work/old.txt")), "404 Not Found");
        // The older delete is still there to restore on its own.
        restored = net().restore(bucketClient, "Work/old.txt", std::nullopt, std::nullopt);
        ASSERT_TRUE(restored.ok()) << restored.error().description;
        EXPECT_EQ(s3().getObject(bucket, "Work/old.txt"), "content of Work/old.txt");
    }
}

// No WebDAV request reaches the hidden folder, whatever the method: 404, and the bucket unchanged.
TEST_F(SafetyNetTest, EveryMethodOnTheHiddenFolderIsNotFound) {
    const std::string bucket = s3().createBucket("nethidden");
    auto d = drive(bucket);
    ASSERT_EQ(status(d->request("PUT", "/Velmora/gone.txt", {}, "kept content")), "201 Created");
    ASSERT_EQ(status(d->request("PUT", "/Velmora/here.txt", {}, "here")), "201 Created");
    settle(*d);
    ASSERT_EQ(status(d->request("DELETE", "/Velmora/gone.txt")), "204 No Content");
    settle(*d);
    auto before = s3().listKeys(bucket);
    std::string hidden;
    for (const auto& key : before)
        if (key.starts_with(kDeleted)) hidden = key;
    ASSERT_FALSE(hidden.empty());

    const std::string lock =
        "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype></D:lockinfo>";
    const std::string proppatch =
        "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"urn:t\">1</x>"
        "</D:prop></D:set></D:propertyupdate>";
    const std::vector<std::string> paths = {"/Velmora/.velmora",          "/Velmora/.velmora/",
                                            "/Velmora/.velmora/deleted/", "/Velmora/" + hidden,
                                            "/Velmora/.velmora/new.txt",  "/velmora//.velmora/deleted"};
    for (const auto& path : paths) {
        const struct {
            const char* method;
            std::vector<std::string> headers;
            std::string body;
        } requests[] = {
            {"GET", {}, ""},
            {"HEAD", {}, ""},
            {"PROPFIND", {"Depth: 1"}, ""},
            {"PUT", {}, "overwritten"},
            {"MKCOL", {}, ""},
            {"DELETE", {}, ""},
            {"PROPPATCH", {}, proppatch},
            {"LOCK", {"Timeout: Second-60"}, lock},
            {"UNLOCK", {"Lock-Token: <opaquelocktoken:none>"}, ""},
            {"MOVE", {"Destination: /Velmora/out.txt"}, ""},
            {"COPY", {"Destination: /Velmora/out.txt"}, ""},
        };
        for (const auto& r : requests) {
            SCOPED_TRACE(std::string(r.method) + " " + path);
            EXPECT_EQ(status(d->request(r.method, path, r.headers, r.body)), "404 Not Found");
        }
    }
    // Nothing goes into it either.
    for (const char* method : {"MOVE", "COPY"}) {
        const std::vector<std::string> destinations = {"/Velmora/.velmora/x.txt", "/Velmora/" + hidden,
                                                       "http://localhost/Velmora/.velmora"};
        for (const auto& destination : destinations) {
            SCOPED_TRACE(std::string(method) + " to " + destination);
            EXPECT_EQ(status(d->request(method, "/Velmora/here.txt", {"Destination: " + destination, "Overwrite: T"})),
                      "404 Not Found");
        }
    }
    settle(*d);
    EXPECT_EQ(s3().listKeys(bucket), before);
    EXPECT_EQ(s3().getObject(bucket, hidden), "kept content");
}

// The lifecycle rule goes to the bucket as S3 and R2 take it, and a bucket with rules of its own
// is left alone. (The S3 test server keeps no lifecycle rules, so the service is faked here.)
TEST_F(SafetyNetTest, TheLifecycleRuleIsSetOnlyWhereNoOtherRulesWouldBeLost) {
    const struct {
        const char* name;
        long getStatus;
        std::string existing;
        bool put;  // a PUT ?lifecycle is sent
        bool ok;
    } rows[] = {
        {"no rules yet", 404, "<Error><Code>NoSuchLifecycleConfiguration</Code></Error>", true, true},
        {"our rule", 200, "<LifecycleConfiguration><Rule><ID>velmora-safety-net</ID></Rule></LifecycleConfiguration>",
         true, true},
        {"someone else's rule", 200,
         "<LifecycleConfiguration><Rule><ID>logs-expire</ID></Rule></LifecycleConfiguration>", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto fake = std::make_shared<test::InterposingTransport>();
        std::string sent;
        std::vector<std::string> headers;
        fake->setBefore([&](net::TransportRequest& request) -> std::optional<Result<net::TransportResponse>> {
            net::TransportResponse answer;
            if (request.method == "GET") {
                answer.status = row.getStatus;
                answer.body.assign(row.existing.begin(), row.existing.end());
                return Result<net::TransportResponse>(answer);
            }
            if (request.body) {
                std::vector<std::uint8_t> buffer(1 << 16);
                for (;;) {
                    auto got = request.body->read(buffer.data(), buffer.size());
                    if (!got.ok() || *got == 0) break;
                    sent.append(reinterpret_cast<const char*>(buffer.data()), *got);
                }
            }
            for (const auto& [name, value] : request.headers) headers.push_back(name + ": " + value);
            answer.status = 200;
            return Result<net::TransportResponse>(answer);
        });
        r2::R2Client lifecycleClient(test::testBucketSettings("lifecycle-bucket"), fake);
        auto set = drive::SafetyNet::setLifecycle(lifecycleClient, 14);
        EXPECT_EQ(set.ok(), row.ok);
        const auto requests = fake->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_NE(requests.front().find("GET "), std::string::npos);
        EXPECT_NE(requests.front().find("lifecycle"), std::string::npos);
        EXPECT_EQ(requests.size(), row.put ? 2u : 1u);
        if (!row.put) continue;
        EXPECT_NE(requests.back().find("PUT "), std::string::npos);
        EXPECT_NE(sent.find("<ID>velmora-safety-net</ID>"), std::string::npos) << sent;
        EXPECT_NE(sent.find("<Prefix>.velmora/</Prefix>"), std::string::npos) << sent;
        EXPECT_NE(sent.find("<Days>14</Days>"), std::string::npos) << sent;
        EXPECT_NE(sent.find("<Status>Enabled</Status>"), std::string::npos) << sent;
        const bool md5 = std::any_of(headers.begin(), headers.end(),
                                     [](const std::string& h) { return h.rfind("Content-MD5: ", 0) == 0; });
        EXPECT_TRUE(md5) << "S3 requires Content-MD5 on PutBucketLifecycleConfiguration";
    }
}

}  // namespace
}  // namespace velmora
