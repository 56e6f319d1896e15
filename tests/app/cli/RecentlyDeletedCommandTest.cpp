// `velmora recently-deleted list|restore|empty` against the S3 test server, as a user types them,
// over what a running drive's deletes kept.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/util/Paths.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"
#include "support/VelmoraProcess.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Commands started by the tests find their bucket and endpoint through this file. The secret
// access key is left out of it; SetUp passes that in the environment. The temporary stream closes
// at the end of the statement, so the file is complete when the function returns. The bucket name
// goes into the JSON unescaped, so it must hold no quote or backslash.
void writeConfig(const std::string& bucket, int keepDays = 30) {
    auto dir = paths::configDirectory();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << R"({"accountId":"local","accessKeyId":"S3RVER","bucketName":")" << bucket
                                       << R"(","customEndpoint":")" << test::S3TestServer::instance().endpoint()
                                       << R"(","keepDeletedDays":)" << keepDays << "}";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Cuts the protocol off the status line: "HTTP/1.1 " is nine characters, so "HTTP/1.1 201 Created"
// gives "201 Created". A line of nine characters or fewer gives an empty string, which fails the
// comparison instead of making substr throw.
std::string status(const test::ParsedResponse& r) {
    return r.statusLine.size() > 9 ? r.statusLine.substr(9) : "";
}

class RecentlyDeletedCommand : public ::testing::Test {
protected:
    // The drive in this process and the commands must work on the same bucket, so both get
    // bucket_. A failed ASSERT here keeps the test body from running, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(s3().available()) << s3().startError();
        ::setenv("VELMORA_SECRET_ACCESS_KEY", s3().secretAccessKey().c_str(), 1);
        bucket_ = s3().createBucket("clideleted");
        writeConfig(bucket_);
        drive::DriveState::Options options;
        // The list output is searched for this name, to show that a kept delete records which
        // computer made it.
        options.hostName = "workstation";
        drive_ = std::make_unique<test::TestDrive>(test::testBucketSettings(bucket_), nullptr, std::filesystem::path(),
                                                   options);
        ASSERT_TRUE(drive_->started());
    }
    // The variable belongs to the whole test process, so it would leak into later tests if it
    // stayed set.
    void TearDown() override { ::unsetenv("VELMORA_SECRET_ACCESS_KEY"); }
    // The ASSERT leaves only this helper: after a failed put the calling test goes on, with the
    // failure recorded.
    void put(const std::string& path, const std::string& content) {
        ASSERT_EQ(status(drive_->request("PUT", "/Velmora/" + path, {}, content)), "201 Created");
    }
    // Saves are answered before they are uploaded, so a test has to wait here before it looks at
    // the bucket or runs a command that does.
    void settle() { ASSERT_TRUE(drive_->bridge->uploads()->waitUntilIdle(30s)); }
    static test::S3TestServer& s3() { return test::S3TestServer::instance(); }

    std::string bucket_;
    std::unique_ptr<test::TestDrive> drive_;
};

TEST_F(RecentlyDeletedCommand, ListsRestoresAndEmptiesWhatTheDrivesDeletesKept) {
    // The folder comes first because a PUT into a missing folder is refused.
    ASSERT_EQ(status(drive_->request("MKCOL", "/Velmora/Photos")), "201 Created");
    put("Photos/cat.jpg", "meow");
    put("Photos/dog.jpg", "woof");
    put("todo.txt", "milk");
    settle();
    ASSERT_EQ(status(drive_->request("DELETE", "/Velmora/Photos")), "204 No Content");
    ASSERT_EQ(status(drive_->request("DELETE", "/Velmora/todo.txt")), "204 No Content");
    settle();  // the file's delete is carried out in the background

    auto listed = test::runVelmora({"recently-deleted", "list"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_TRUE(contains(listed.out, "workstation")) << listed.out;
    for (const char* path : {"Photos/cat.jpg", "Photos/dog.jpg", "todo.txt"})
        EXPECT_TRUE(contains(listed.out, path)) << listed.out;
    // Newest first: todo.txt went last.
    EXPECT_LT(listed.out.find("todo.txt"), listed.out.find("Photos/cat.jpg")) << listed.out;
    // With a path argument the list is narrowed to what was deleted under that folder.
    auto only = test::runVelmora({"recently-deleted", "list", "Photos"});
    EXPECT_FALSE(contains(only.out, "todo.txt")) << only.out;
    EXPECT_TRUE(contains(only.out, "Photos/dog.jpg")) << only.out;

    // A folder back under another name, given as its path on the mounted drive.
    const std::string mounted = (paths::homeDirectory() / "Velmora").string();
    // Both the mount prefix and the trailing slash have to be taken off before "Photos" matches
    // the kept keys; each file then returns under the new name, Photos/cat.jpg as
    // Pictures/cat.jpg.
    auto restored = test::runVelmora({"recently-deleted", "restore", mounted + "/Photos/", "--as", "Pictures"});
    ASSERT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_TRUE(contains(restored.out, "Restored Pictures (")) << restored.out;
    EXPECT_EQ(s3().getObject(bucket_, "Pictures/cat.jpg"), "meow");
    EXPECT_EQ(s3().getObject(bucket_, "Pictures/dog.jpg"), "woof");
    // The key ending in a slash stands for the folder itself, so the folder comes back as well as
    // its files.
    EXPECT_TRUE(s3().objectExists(bucket_, "Pictures/"));

    auto missing = test::runVelmora({"recently-deleted", "restore", "never-was.txt"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
    auto hidden = test::runVelmora({"recently-deleted", "restore", "todo.txt", "--as", ".velmora/x"});
    EXPECT_EQ(hidden.exitCode, 2) << hidden.out;

    // Emptying asks first; anything but "yes" deletes nothing.
    auto declined = test::runVelmora({"recently-deleted", "empty"}, "no\n");
    EXPECT_EQ(declined.exitCode, 2);
    EXPECT_TRUE(contains(declined.out, "Nothing was deleted")) << declined.out;
    // Everything was deleted moments ago, so nothing is old enough and the count is 0. With --yes
    // no answer has to be supplied.
    auto older = test::runVelmora({"recently-deleted", "empty", "--older-than", "1", "--yes"});
    EXPECT_EQ(older.exitCode, 0) << older.err;
    EXPECT_TRUE(contains(older.out, "Deleted 0 kept objects")) << older.out;
    auto emptied = test::runVelmora({"recently-deleted", "empty"}, "yes\n");
    EXPECT_EQ(emptied.exitCode, 0) << emptied.err;
    EXPECT_TRUE(contains(emptied.out, "Deleted 1 kept object for good")) << emptied.out;
    EXPECT_TRUE(s3().listKeys(bucket_, ".velmora/").empty());
    auto empty = test::runVelmora({"recently-deleted", "list"});
    EXPECT_TRUE(contains(empty.out, "Recently Deleted is empty.")) << empty.out;
}

TEST_F(RecentlyDeletedCommand, TheSettingIsCheckedAndSaysPlainlyWhenItIsOff) {
    // One value below the range, one that is no number and one above the range.
    for (const char* bad : {"-1", "x", "99999"}) {
        auto refused = test::runVelmora({"config", "set", "keepDeletedDays", bad});
        EXPECT_EQ(refused.exitCode, 2) << bad;
    }
    // Zero is accepted and means off. The commands below read the stored setting, so this has to
    // succeed first.
    auto set = test::runVelmora({"config", "set", "keepDeletedDays", "0"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    auto shown = test::runVelmora({"config", "show"});
    EXPECT_TRUE(contains(shown.out, "keepDeletedDays: 0 (off")) << shown.out;
    auto listed = test::runVelmora({"recently-deleted", "list"});
    EXPECT_TRUE(contains(listed.out, "keepDeletedDays is 0")) << listed.out;
    // With nothing kept there is no lifecycle to deal with, so this command fails and explains
    // itself on the error stream, whereas list gives the same reason on standard output.
    auto lifecycle = test::runVelmora({"recently-deleted", "lifecycle"});
    EXPECT_EQ(lifecycle.exitCode, 2);
    EXPECT_TRUE(contains(lifecycle.err, "keepDeletedDays is 0")) << lifecycle.err;
}

}  // namespace
}  // namespace velmora
