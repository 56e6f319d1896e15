// The "Recently Deleted" window's model over what a running drive's deletes kept, against the
// signature-checking S3 test server: its rows, search, summary, Restore and Delete Now.
#include <gtest/gtest.h>

#include "app/RecentlyDeletedModel.h"
#include "core/net/CurlHttpTransport.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// "HTTP/1.1 " is 9 characters, so "HTTP/1.1 201 Created" gives "201 Created". A line of 9
// characters or fewer, such as the empty one of a failed exchange, gives "" instead of making
// substr throw.
std::string status(const test::ParsedResponse& r) {
    return r.statusLine.size() > 9 ? r.statusLine.substr(9) : "";
}

std::vector<std::string> paths(const std::vector<app::RecentlyDeletedModel::Row>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.path);
    return out;
}

// The drive and the model meet only in the bucket: the model gets a client of its own and calls
// itself "this-desk", while the drive is "laptop". A row that says "laptop" therefore got its
// computer from what the delete stored, not from the model that reads it.
class RecentlyDeletedModelTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may use drive_ without
    // checking it.
    void SetUp() override {
        ASSERT_TRUE(s3().available()) << s3().startError();
        bucket_ = s3().createBucket("netmodel");
        drive::DriveState::Options options;
        options.hostName = "laptop";
        // A file's delete waits until the test carries it out (or a delete of its folder takes it along).
        options.queue.removalSettle = 1h;
        drive_ = std::make_unique<test::TestDrive>(test::testBucketSettings(bucket_), nullptr, std::filesystem::path(),
                                                   options);
        ASSERT_TRUE(drive_->started());
    }
    app::RecentlyDeletedModel model(int days = 30) {
        return app::RecentlyDeletedModel(std::make_shared<r2::R2Client>(test::testBucketSettings(bucket_),
                                                                        std::make_shared<net::CurlHttpTransport>()),
                                         drive::SafetyNet({days, "this-desk", nullptr}));
    }
    // The path goes into the URL as given, so callers choose whether a folder is named with its
    // final slash. Without `expected` the answer is not checked at all.
    void request(const std::string& method, const std::string& path, const std::string& body = {},
                 const char* expected = nullptr) {
        auto answer = drive_->request(method, "/Velmora/" + path, {}, body);
        if (expected) {
            EXPECT_EQ(status(answer), expected) << method << " " << path;
        }
    }
    // The assertion leaves only this helper: after a timeout the test is marked as failed but goes
    // on.
    void settle() { ASSERT_TRUE(drive_->bridge->uploads()->waitUntilIdle(30s)); }
    static test::S3TestServer& s3() { return test::S3TestServer::instance(); }

    std::string bucket_;
    std::unique_ptr<test::TestDrive> drive_;
};

TEST_F(RecentlyDeletedModelTest, ListsSearchesRestoresAndDeletesNow) {
    request("MKCOL", "Trip", {}, "201 Created");
    request("PUT", "Trip/Beach.jpg", "sand", "201 Created");
    request("PUT", "Trip/notes.txt", "sun", "201 Created");
    request("PUT", "Budget.ods", "numbers", "201 Created");
    settle();
    auto m = model();
    // The empty list has two texts: before the first refresh it must not claim that nothing was
    // deleted.
    EXPECT_EQ(m.emptyText(), "Looking in the bucket...");
    ASSERT_TRUE(m.refresh().ok());
    EXPECT_TRUE(m.rows().empty());
    EXPECT_EQ(m.emptyText(), "Nothing was deleted lately.");

    // As a file manager deletes a folder: its files one by one, then the folder, whose delete takes
    // the files' waiting deletes along (one deletion, its rows by name).
    for (const char* path : {"Trip/Beach.jpg", "Trip/notes.txt", "Trip/", "Budget.ods"})
        request("DELETE", path, {}, "204 No Content");
    EXPECT_TRUE(drive_->bridge->uploads()->removalsUnder("Trip/").empty());
    ASSERT_TRUE(m.refresh().ok());
    EXPECT_EQ(paths(m.rows()), (std::vector<std::string>{"Trip/", "Trip/Beach.jpg", "Trip/notes.txt"}))
        << "a file's delete not carried out yet has kept nothing";
    // This carries out the one delete that still waits, without the hour of removalSettle passing.
    // The queue takes the path relative to the drive, without "/Velmora/".
    ASSERT_TRUE(drive_->bridge->uploads()->carryOutRemovals("Budget.ods", 60s).ok());
    ASSERT_TRUE(m.refresh().ok());
    // The latest deletion comes first, and names order the rows within one deletion. That puts
    // "Trip/" at index 1, which the checks and the restore below rely on.
    EXPECT_EQ(paths(m.rows()), (std::vector<std::string>{"Budget.ods", "Trip/", "Trip/Beach.jpg", "Trip/notes.txt"}));
    const auto first = m.rows().front();
    EXPECT_EQ(first.computer, "laptop");
    EXPECT_EQ(first.size, "7 B");
    EXPECT_FALSE(first.earlierVersion);
    EXPECT_EQ(m.rows()[1].size, "") << "a folder has no size";
    EXPECT_NE(m.summary().find("kept for 30 days"), std::string::npos) << m.summary();
    // The count includes the folder's own row: Trip/, Beach.jpg, notes.txt and Budget.ods make 4.
    // The size is 4 ("sand") + 3 ("sun") + 7 ("numbers") = 14 bytes.
    EXPECT_NE(m.summary().find("4 files, 14 B"), std::string::npos) << m.summary();

    // The search ignores case and the spaces around the words, and finds text inside a path.
    m.setSearch("  BEACH ");
    EXPECT_EQ(paths(m.rows()), (std::vector<std::string>{"Trip/Beach.jpg"}));
    m.setSearch("nowhere");
    EXPECT_TRUE(m.rows().empty());
    EXPECT_EQ(m.emptyText(), "Nothing deleted matches \"nowhere\".");
    // rows() holds only what matches, so the search has to be cleared before index 1 is the folder
    // again.
    m.setSearch("");

    // The folder's row brings the folder back with what was deleted in it.
    std::size_t heard = 0;
    // The total of 3 is the folder and its two files. `heard` keeps the last progress value, so it
    // proves that the reports ran to the end.
    auto restored = m.restore(m.rows()[1], [&](std::size_t done, std::size_t total) {
        heard = done;
        EXPECT_EQ(total, 3u);
    });
    ASSERT_TRUE(restored.ok()) << restored.error().description;
    EXPECT_EQ(heard, 3u);
    EXPECT_EQ(s3().getObject(bucket_, "Trip/Beach.jpg"), "sand");
    EXPECT_EQ(s3().getObject(bucket_, "Trip/notes.txt"), "sun");
    // No refresh comes before this check: restore itself takes the restored rows out of the list.
    EXPECT_EQ(paths(m.rows()), (std::vector<std::string>{"Budget.ods"}));

    // Delete Now of a folder's row takes what its delete kept with it.
    request("DELETE", "Trip", {}, "204 No Content");
    ASSERT_TRUE(m.refresh().ok());
    ASSERT_EQ(m.rows().size(), 4u);
    // The folder was deleted again after Budget.ods was, so its deletion is now the latest and
    // comes first. The row is copied because deleteNow changes the list it comes from.
    auto folderRow = m.rows().front();
    ASSERT_EQ(folderRow.path, "Trip/");
    ASSERT_TRUE(m.deleteNow({folderRow}).ok());
    EXPECT_EQ(paths(m.rows()), (std::vector<std::string>{"Budget.ods"}));
    // One object is left under the prefix, for Budget.ods: the folder's kept files are gone from
    // the bucket, not just from the rows.
    EXPECT_EQ(s3().listKeys(bucket_, ".velmora/").size(), 1u);
}

TEST_F(RecentlyDeletedModelTest, SaysPlainlyWhenKeepingIsOffOrNoBucketIsSetUp) {
    // The summary is asked for without a refresh, so this text depends on the setting of 0 days
    // and not on the bucket's content.
    auto off = model(0);
    EXPECT_EQ(off.summary(),
              "Keeping deleted files is off (keepDeletedDays is 0): what is deleted now is gone at once, on every "
              "device.");
    // A null client stands for a missing bucket setup: refresh must turn it into an error with a
    // readable line.
    app::RecentlyDeletedModel none(nullptr, drive::SafetyNet({30, "x", nullptr}));
    auto refused = none.refresh();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().description, "No bucket is set up: set one up in Settings");
}

}  // namespace
}  // namespace velmora
