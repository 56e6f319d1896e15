// What tells one version of a file from another (its entity tag and modification time), how
// conditional requests use them, and the times programs give files, through a running drive on the
// signature-checking S3 test server, read back through a second drive.
#include <gtest/gtest.h>

#include <regex>

#include "support/S3TestServer.h"
#include "support/TestDrive.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::ParsedResponse;

// Checks file validators end to end by comparing what a drive answers over HTTP with what the test
// server stores. The fixture makes one bucket per test, and the drives a test starts share it. The
// first test holds an upload back, records the tag and time from the answers, releases the upload
// and compares again, then runs a table of conditional requests that must leave the file as it
// was. The second test sets times through one drive, lets that drive go out of scope, and reads
// the times through another.
constexpr const char* kAllprop = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";

class ValidatorsTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on a running
    // server and a bucket.
    void SetUp() override {
        ASSERT_TRUE(s3().available()) << s3().startError();
        bucket_ = s3().createBucket("validators");
    }
    std::unique_ptr<test::TestDrive> startDrive(bool encrypted = false) {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one. A drive that failed to start is therefore still handed
        // back.
        auto drive = std::make_unique<test::TestDrive>(test::testBucketSettings(bucket_, encrypted));
        EXPECT_TRUE(drive->started());
        return drive;
    }
    static std::string status(const ParsedResponse& response) {
        // Skips the nine characters of "HTTP/1.1 ", so "HTTP/1.1 201 Created" gives "201". A
        // shorter line comes back whole, which makes it visible in the failed comparison.
        return response.statusLine.size() > 9 ? response.statusLine.substr(9, 3) : response.statusLine;
    }
    // The getetag and getlastmodified a Depth 1 PROPFIND of the root shows for `name`.
    static std::pair<std::string, std::string> listed(test::TestDrive& drive, const std::string& name) {
        auto answer = drive.request("PROPFIND", "/Velmora/", {"Depth: 1"}, kAllprop).body;
        std::smatch match;
        // The lazy match ends at the first closing response tag, so the fields come from this
        // file's entry and not a later one. [\s\S] is used because a dot does not match line
        // breaks. The name goes into the pattern unescaped, so regex characters in it keep their
        // special meaning. An unlisted name gives two empty strings.
        if (!std::regex_search(answer, match, std::regex("<D:href>/Velmora/" + name + "</D:href>[\\s\\S]*?</D:response>")))
            return {};
        std::string entry = match[0];
        auto field = [&](const std::string& element) {
            std::smatch found;
            std::regex pattern("<D:" + element + ">([^<]*)</D:" + element + ">");
            return std::regex_search(entry, found, pattern) ? std::string(found[1]) : std::string();
        };
        return {field("getetag"), field("getlastmodified")};
    }
    static test::S3TestServer& s3() { return test::S3TestServer::instance(); }

    std::string bucket_;
};

// A save's tag and time are the same before and after its upload lands, in GET, HEAD and PROPFIND,
// and conditional requests are answered from them.
TEST_F(ValidatorsTest, AFilesTagAndTimeStayThroughItsUploadAndDecideConditions) {
    // Both rounds use the same bucket, so each has its own file name and the encrypted round does
    // not meet the plain round's file.
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        std::string name = encrypted ? "sealed.txt" : "plain.txt";
        auto drive = startDrive(encrypted);
        // Set before the PUT, so that the answers up to the release below are given while the
        // object is not yet in the bucket.
        ASSERT_TRUE(s3().setFaults(bucket_, {.holdWrites = name}));
        auto put = drive->request("PUT", "/Velmora/" + name, {}, "first");
        ASSERT_EQ(status(put), "201");
        const std::string tag = put.header("ETag");
        // Two empty strings would compare equal in the checks below, so a missing tag has to stop
        // the test here.
        ASSERT_FALSE(tag.empty());
        auto get = drive->request("GET", "/Velmora/" + name);
        EXPECT_EQ(get.body, "first");
        EXPECT_EQ(get.header("ETag"), tag);
        const std::string modified = get.header("Last-Modified");
        ASSERT_FALSE(modified.empty());
        EXPECT_EQ(listed(*drive, name), std::make_pair(tag, modified));

        // The hold must be replaced before the wait, since the held upload keeps the queue from
        // becoming idle.
        ASSERT_TRUE(s3().setFaults(bucket_, {.holdWrites = ""}));
        ASSERT_TRUE(drive->bridge->uploads()->waitUntilIdle(30s));
        ASSERT_TRUE(s3().objectExists(bucket_, name));
        auto head = drive->request("HEAD", "/Velmora/" + name);
        EXPECT_EQ(head.header("ETag"), tag) << "the tag did not change when the upload landed";
        EXPECT_EQ(head.header("Last-Modified"), modified);
        EXPECT_EQ(listed(*drive, name), std::make_pair(tag, modified));
        // Other tools read the file's time from the object.
        EXPECT_EQ(s3().objectMetadata(bucket_, name).count("x-amz-meta-mtime"), 1u);

        struct Case {
            const char* method;
            std::vector<std::string> headers;
            const char* status;
        };
        // These two dates lie on either side of any modification time the file can have here.
        const std::string later = "Fri, 01 Jan 2100 00:00:00 GMT";
        const std::string earlier = "Sat, 01 Jan 2000 00:00:00 GMT";
        // No row may succeed in changing the file, because later rows reuse the same tag and time.
        // A condition that fails gives 304 for GET and HEAD when the file is unchanged, and 412
        // for methods that would change something. In the row with two headers, the 2100 date
        // alone would give 304, so 200 shows that the tag took precedence.
        const Case cases[] = {
            {"GET", {"If-None-Match: " + tag}, "304"},
            {"HEAD", {"If-None-Match: \"other\", " + tag}, "304"},
            {"GET", {"If-None-Match: *"}, "304"},
            {"GET", {"If-None-Match: \"other\""}, "200"},
            {"GET", {"If-Modified-Since: " + modified}, "304"},
            {"GET", {"If-Modified-Since: " + earlier}, "200"},
            {"GET", {"If-None-Match: \"other\"", "If-Modified-Since: " + later}, "200"},  // the tag decides
            {"GET", {"If-Modified-Since: not a date"}, "200"},
            {"GET", {"If-Match: \"other\""}, "412"},
            {"GET", {"If-Unmodified-Since: " + earlier}, "412"},
            {"PUT", {"If-Match: \"stale\""}, "412"},
            {"PUT", {"If-None-Match: *"}, "412"},
            {"PUT", {"If-Unmodified-Since: " + earlier}, "412"},
            {"DELETE", {"If-Match: \"stale\""}, "412"},
            {"MOVE", {"If-Match: \"stale\"", "Destination: /Velmora/moved.txt"}, "412"},
            {"COPY", {"If-None-Match: " + tag, "Destination: /Velmora/copied.txt"}, "412"},
        };
        for (const auto& c : cases) {
            // Only PUT carries a body. If a refused PUT were stored after all, the GET after the
            // loop would return "x" instead of "first".
            auto answer = drive->request(c.method, "/Velmora/" + name, c.headers, c.method == std::string("PUT") ? "x" : "");
            EXPECT_EQ(status(answer), c.status) << c.method << " " << c.headers.front();
            if (std::string(c.status) == "304") {
                EXPECT_EQ(answer.header("ETag"), tag);
                EXPECT_EQ(answer.body, "");
            }
        }
        EXPECT_EQ(drive->request("GET", "/Velmora/" + name).body, "first") << "a refused change changed nothing";
        EXPECT_EQ(status(drive->request("GET", "/Velmora/copied.txt")), "404");

        // The same kind of condition as the refused "stale" rows, now with the current tag, so the
        // write goes through and must produce a new tag.
        auto next = drive->request("PUT", "/Velmora/" + name, {"If-Match: " + tag}, "second");
        ASSERT_EQ(status(next), "201") << next.statusLine;
        EXPECT_NE(next.header("ETag"), tag);
        EXPECT_EQ(drive->request("GET", "/Velmora/" + name).header("ETag"), next.header("ETag"));
        // The table expects 412 for this header on an existing file; on an unused name it lets the
        // file be created.
        EXPECT_EQ(status(drive->request("PUT", "/Velmora/new-" + name, {"If-None-Match: *"}, "new")), "201");
        ASSERT_TRUE(drive->bridge->uploads()->waitUntilIdle(30s));
    }
}

// A time a program gives a file (PROPPATCH of getlastmodified or of Windows' property, or a sync
// client's X-OC-Mtime) is the file's time everywhere: GET, PROPFIND, the object's metadata, and
// another drive on the same bucket. A file another tool wrote shows the bucket's time.
TEST_F(ValidatorsTest, TimesProgramsGiveAreKeptForEveryDrive) {
    ASSERT_TRUE(s3().putObject(bucket_, "theirs.txt", "written by another tool"));
    const std::string y2001 = "Mon, 01 Jan 2001 00:00:00 GMT";
    const std::string y2002 = "Tue, 01 Jan 2002 00:00:00 GMT";
    {
        auto drive = startDrive();
        auto theirs = drive->request("GET", "/Velmora/theirs.txt");
        // For an object the drive did not write, the tag is the bucket's own entity tag put in
        // quotes.
        EXPECT_EQ(theirs.header("ETag"), "\"" + s3().etag(bucket_, "theirs.txt") + "\"");
        EXPECT_FALSE(theirs.header("Last-Modified").empty());

        ASSERT_EQ(status(drive->request("PUT", "/Velmora/copied.txt", {}, "copied")), "201");
        ASSERT_EQ(status(drive->request("PUT", "/Velmora/windows.txt", {}, "windows")), "201");
        // The property text is pasted in as it is. The prefixes D and Z are declared by the
        // surrounding element; any other prefix must declare its own namespace, as V does below.
        auto set = [&](const std::string& name, const std::string& property) {
            return drive->request("PROPPATCH", "/Velmora/" + name, {},
                                  "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" "
                                  "xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set><D:prop>" +
                                      property + "</D:prop></D:set></D:propertyupdate>");
        };
        auto patched = set("copied.txt", "<D:getlastmodified>" + y2001 + "</D:getlastmodified>");
        // PROPPATCH reports the result for each property inside the body, so the status line alone
        // would not show that the time was accepted.
        EXPECT_NE(patched.body.find("200 OK"), std::string::npos) << patched.body;
        set("windows.txt", "<Z:Win32LastModifiedTime>" + y2002 + "</Z:Win32LastModifiedTime>");
        EXPECT_EQ(status(set("theirs.txt", "<V:modified xmlns:V=\"urn:velmora\">x</V:modified>")), "207");

        // The header counts seconds since 1970: 978307200 is midnight UTC on 1 January 2001, the
        // same moment as y2001.
        auto synced = drive->request("PUT", "/Velmora/synced.txt", {"X-OC-Mtime: 978307200"}, "synced");
        EXPECT_EQ(synced.header("X-OC-Mtime"), "accepted");
        EXPECT_EQ(synced.header("Last-Modified"), y2001);

        EXPECT_EQ(drive->request("GET", "/Velmora/copied.txt").header("Last-Modified"), y2001);
        EXPECT_EQ(listed(*drive, "copied.txt").second, y2001);
        EXPECT_EQ(listed(*drive, "windows.txt").second, y2002);
        auto all = drive->request("PROPFIND", "/Velmora/", {"Depth: 1"}, kAllprop).body;
        EXPECT_EQ(all.find("urn:velmora\""), std::string::npos) << "the drive's own time property is not shown";
        EXPECT_NE(all.find("Win32LastModifiedTime"), std::string::npos) << "Windows' property is kept as set";
        ASSERT_TRUE(drive->bridge->uploads()->waitUntilIdle(30s));
    }  // stopped: every time is written to the bucket
    // The stored form is whole seconds, a dot and nine digits for the fraction, compared here as
    // exact text.
    EXPECT_EQ(s3().objectMetadata(bucket_, "synced.txt")["x-amz-meta-mtime"], "978307200.000000000");

    // Started only after the first drive is destroyed, so the two never run on the bucket at the
    // same time.
    auto other = startDrive();
    EXPECT_EQ(listed(*other, "copied.txt").second, y2001);
    EXPECT_EQ(listed(*other, "windows.txt").second, y2002);
    EXPECT_EQ(listed(*other, "synced.txt").second, y2001);
    EXPECT_EQ(other->request("HEAD", "/Velmora/synced.txt").header("Last-Modified"), y2001);
    EXPECT_NE(listed(*other, "theirs.txt").second, y2001);
}

}  // namespace
}  // namespace velmora
