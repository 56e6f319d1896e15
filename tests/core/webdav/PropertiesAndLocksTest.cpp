// Namespace answers, PROPFIND bodies, properties kept in the bucket and locks, through a running
// drive on the signature-checking S3 test server.
#include <gtest/gtest.h>

#include <regex>

#include "core/crypto/CryptoManager.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"
#include "support/ManualClock.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::ParsedResponse;

// A PROPPATCH body that sets two properties in one test namespace: color, whose value mixes text
// with a nested element, and size, a plain 9. The tests later look for "blue" to see that color
// survived with its inner markup, and for size to follow a property that is set, removed or asked
// for by name.
const std::string kSetColor =
    "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:velmora-test\">"
    "<D:set><D:prop><Z:color>deep <Z:b>blue</Z:b></Z:color><Z:size>9</Z:size></D:prop></D:set>"
    "</D:propertyupdate>";

// The props text goes into the body as it stands. The wrapper binds just the prefixes D and Z, so
// a property of another namespace has to declare its prefix on its own element, as the callers
// asking for W:Win32LastModifiedTime do; an undeclared prefix would make the body malformed.
std::string propfindFor(const std::string& props) {
    return "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns:Z=\"urn:velmora-test\"><D:prop>" + props +
           "</D:prop></D:propfind>";
}

// SetUp makes a bucket but starts no drive, so a test can first put objects in the bucket that the
// drive will find there, and can choose plain or encrypted. Every request helper goes through
// drive_, so one of them may be called only after startDrive or after the test has set drive_
// itself.
class PropertiesAndLocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(s3().available()) << s3().startError();
        bucket_ = s3().createBucket("davprops");
    }
    // Every drive started here runs on the shared manual clock, so lock time-outs pass when a test
    // advances it. A drive already in drive_ is destroyed only after the new one is built; a test
    // that wants the old one gone first has to reset drive_ itself. A failed assertion here ends
    // this helper but not the test that called it.
    void startDrive(bool encrypted = false) {
        drive::DriveState::Options options;
        options.clock = clock_;
        drive_ = std::make_unique<test::TestDrive>(test::testBucketSettings(bucket_, encrypted), nullptr,
                                                   std::filesystem::path(), options);
        ASSERT_TRUE(drive_->started());
    }
    ParsedResponse request(const std::string& method, const std::string& path,
                           const std::vector<std::string>& headers = {}, const std::string& body = {}) {
        return drive_->request(method, path, headers, body);
    }
    // Gives just the three-digit code, so that tables can compare short strings.
    std::string status(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
                       const std::string& body = {}) {
        auto line = request(method, path, headers, body).statusLine;
        // "HTTP/1.1 " takes nine characters, so "HTTP/1.1 207 Multi-Status" gives "207". A line of
        // nine characters or fewer holds no code and comes back whole, which keeps substr within
        // the string and lets the failed comparison show what arrived.
        return line.size() > 9 ? line.substr(9, 3) : line;
    }
    // A PUT is answered once the save is journaled, which can be before its upload. Tests
    // therefore call this before they look for saved files directly in the bucket; without it the
    // outcome would depend on how fast the queue works. A queue still busy after 30 seconds fails
    // the test.
    void settle() { ASSERT_TRUE(drive_->bridge->uploads()->waitUntilIdle(30s)); }
    static test::S3TestServer& s3() { return test::S3TestServer::instance(); }

    std::string bucket_;
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    std::unique_ptr<test::TestDrive> drive_;
};

// Three kinds of names exist before the drive starts: a file, a folder with a marker object, and a
// folder known only because a key lies beneath it. The table checks that the last kind behaves as
// a real folder, both when something is made in it and when MKCOL is asked for its own name.
TEST_F(PropertiesAndLocksTest, NamespaceAnswersFollowTheBucket) {
    ASSERT_TRUE(s3().putObject(bucket_, "f.txt", "file"));
    ASSERT_TRUE(s3().putObject(bucket_, "dir/", ""));
    ASSERT_TRUE(s3().putObject(bucket_, "implied/x.txt", "x"));  // a folder without a marker
    startDrive();
    struct Case {
        const char* method;
        const char* path;
        std::vector<std::string> headers;
        std::string body;
        const char* status;
    };
    // The rows run in order on one drive and build on each other: dir/sub/ has to be made before
    // dir/sub/new.txt can be saved, and the COPY to implied/f.txt provides the file that the last
    // row moves. Reordering or removing a row can change the answers of those after it.
    const Case cases[] = {
        {"DELETE", "/Velmora/missing.txt", {}, "", "404"},
        {"DELETE", "/Velmora/missing/", {}, "", "404"},
        {"MKCOL", "/Velmora/dir", {}, "", "405"},
        {"MKCOL", "/Velmora/dir/", {}, "", "405"},
        {"MKCOL", "/Velmora/f.txt", {}, "", "405"},
        {"MKCOL", "/Velmora/implied", {}, "", "405"},
        {"MKCOL", "/Velmora/new", {"Content-Type: text/plain"}, "body", "415"},
        {"MKCOL", "/Velmora/no/such", {}, "", "409"},
        {"MKCOL", "/Velmora/f.txt/sub", {}, "", "409"},
        {"MKCOL", "/Velmora/implied/sub", {}, "", "201"},
        {"MKCOL", "/Velmora/dir/sub/", {}, "", "201"},
        {"PUT", "/Velmora/no/such.txt", {}, "x", "409"},
        {"PUT", "/Velmora/f.txt/inside.txt", {}, "x", "409"},
        {"PUT", "/Velmora/implied/new.txt", {}, "x", "201"},
        {"PUT", "/Velmora/dir/new.txt", {}, "x", "201"},
        {"PUT", "/Velmora/dir/sub/new.txt", {}, "x", "201"},
        {"COPY", "/Velmora/f.txt", {"Destination: /Velmora/no/such.txt"}, "", "409"},
        {"MOVE", "/Velmora/f.txt", {"Destination: /Velmora/no/such.txt"}, "", "409"},
        {"COPY", "/Velmora/dir/", {"Destination: /Velmora/no/such/"}, "", "409"},
        {"COPY", "/Velmora/f.txt", {"Destination: /Velmora/implied/f.txt"}, "", "201"},
        {"MOVE", "/Velmora/implied/f.txt", {"Destination: /Velmora/dir/sub/g.txt"}, "", "201"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status(c.method, c.path, c.headers, c.body), c.status) << c.method << " " << c.path;
    settle();
    // Comparing the whole key list also shows that refused requests left nothing behind. The
    // folder implied/ still has no marker, although files and a subfolder were made in it, and
    // implied/f.txt is missing because the last row moved it to dir/sub/g.txt.
    EXPECT_EQ(s3().listKeys(bucket_), (std::vector<std::string>{"dir/", "dir/new.txt", "dir/sub/", "dir/sub/g.txt",
                                                                "dir/sub/new.txt", "f.txt", "implied/new.txt",
                                                                "implied/sub/", "implied/x.txt"}));
}

// With a bucket that answers, a PUT into a folder that does not exist gets 409, as the namespace
// test shows. Here the drive cannot find out whether some/folder exists, and refusing would lose
// the user's save, so it is accepted with 201.
TEST_F(PropertiesAndLocksTest, SavesIntoFoldersTheBucketCannotBeAskedAboutAreJournaled) {
    auto settings = test::testBucketSettings(bucket_, false, "http://127.0.0.1:1");
    drive_ = std::make_unique<test::TestDrive>(settings);
    ASSERT_TRUE(drive_->started());
    EXPECT_EQ(status("PUT", "/Velmora/some/folder/file.txt", {}, "kept"), "201");
    // The pending list is read without settle(), since the save has nowhere to go and the queue
    // would not become idle.
    EXPECT_EQ(drive_->bridge->pendingUploads().size(), 1u);
}

// The file has five bytes and two stored properties, so each form of the question can be told
// apart by its answer: values for an empty body and for allprop, bare names for propname, and for
// a prop list just the named ones.
TEST_F(PropertiesAndLocksTest, PropfindAnswersWhatItsBodyAsks) {
    ASSERT_TRUE(s3().putObject(bucket_, "docs/a.txt", "12345"));
    startDrive();
    ASSERT_EQ(status("PROPPATCH", "/Velmora/docs/a.txt", {}, kSetColor), "207");
    struct Case {
        std::string body;
        const char* status;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Answers write stored properties with the prefix V whatever prefix the client used, so the
    // expected text has V where the requests have Z. The Z:nothing row also spells out the line
    // breaks and indentation between the property and its 404 status, which ties the missing
    // property to that status; a change to the layout of the answer needs a change here too. The
    // last three bodies are refused for an unclosed root element, an undeclared prefix and a
    // document type declaration.
    const Case cases[] = {
        {"", "207", {"<D:getcontentlength>5</D:getcontentlength>", "<V:color xmlns:V=\"urn:velmora-test\">deep "}, {}},
        {"<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", "207",
         {"<D:getcontentlength>5</D:getcontentlength>", "<V:size xmlns:V=\"urn:velmora-test\">9</V:size>"}, {"404"}},
        {"<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>", "207",
         {"<D:getcontentlength/>", "<D:lockdiscovery/>", "<V:color xmlns:V=\"urn:velmora-test\"/>"}, {">5<", "blue"}},
        {propfindFor("<D:getcontentlength/><Z:size/><Z:nothing/>"), "207",
         {"<D:getcontentlength>5</D:getcontentlength>", "<V:size xmlns:V=\"urn:velmora-test\">9</V:size>",
          "<V:nothing xmlns:V=\"urn:velmora-test\"/>\n        </D:prop>\n        <D:status>HTTP/1.1 404 Not Found"},
         {"<D:displayname>", "blue"}},
        {"<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/></D:prop>", "400", {}, {}},
        {"<D:propfind xmlns:D=\"DAV:\"><D:prop><X:foo/></D:prop></D:propfind>", "400", {}, {}},
        {"<!DOCTYPE d [<!ENTITY e \"e\">]><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", "400", {}, {}},
    };
    for (const auto& c : cases) {
        auto answer = request("PROPFIND", "/Velmora/docs/a.txt", {"Depth: 0"}, c.body);
        EXPECT_EQ(answer.statusLine.substr(9, 3), c.status) << c.body;
        for (const auto& part : c.present) EXPECT_NE(answer.body.find(part), std::string::npos) << part << "\n" << answer.body;
        for (const auto& part : c.absent) EXPECT_EQ(answer.body.find(part), std::string::npos) << part << "\n" << answer.body;
    }
}

// The parameter says whether the drive encrypts. The same steps run both ways, since properties
// have to behave alike for clients while their stored form differs.
class PropertiesThroughTheBucket : public PropertiesAndLocksTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PropertiesThroughTheBucket, AnotherDriveSeesThemAndMovesCopiesAndDeletesKeepThemTrue) {
    const bool encrypted = GetParam();
    startDrive(encrypted);
    ASSERT_EQ(status("MKCOL", "/Velmora/docs/"), "201");
    ASSERT_EQ(status("PUT", "/Velmora/docs/a.txt", {}, "content"), "201");
    settle();

    auto patched = request("PROPPATCH", "/Velmora/docs/a.txt", {}, kSetColor);
    EXPECT_EQ(patched.statusLine, "HTTP/1.1 207 Multi-Status");
    // A 207 only wraps a status for each property, so the status line does not show whether the
    // change was made. The body is searched for 403, a refused property, and 424, one that failed
    // because of another.
    EXPECT_EQ(std::regex_search(patched.body, std::regex("403|424")), false) << patched.body;
    // Windows' times are kept; getlastmodified is accepted (the bucket keeps its own time).
    auto windows = request("PROPPATCH", "/Velmora/docs/", {},
                           "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:W=\"urn:schemas-microsoft-com:\"><D:set><D:prop>"
                           "<W:Win32LastModifiedTime>Wed, 02 Oct 2024 10:00:00 GMT</W:Win32LastModifiedTime>"
                           "<D:getlastmodified>Wed, 02 Oct 2024 10:00:00 GMT</D:getlastmodified>"
                           "</D:prop></D:set></D:propertyupdate>");
    EXPECT_EQ(windows.statusLine, "HTTP/1.1 207 Multi-Status");
    EXPECT_EQ(windows.body.find("403"), std::string::npos) << windows.body;
    // A protected property fails the whole change.
    auto refused = request("PROPPATCH", "/Velmora/docs/a.txt", {},
                           "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:velmora-test\"><D:set><D:prop>"
                           "<D:getcontentlength>1</D:getcontentlength><Z:other>x</Z:other></D:prop></D:set>"
                           "</D:propertyupdate>");
    // PROPPATCH is all or nothing: the protected getcontentlength gets 403, and Z:other, which
    // could have been set by itself, gets 424. That Z:other was really not stored is checked
    // below, through the second drive.
    EXPECT_NE(refused.body.find("403 Forbidden"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("424 Failed Dependency"), std::string::npos) << refused.body;

    // The bucket holds one properties object per folder, sealed like content when encrypting.
    auto stored = s3().getObject(bucket_, "docs/.velmora-properties");
    ASSERT_TRUE(stored);
    // Both sides are booleans. On a plain drive the namespace is found in the stored bytes, so
    // false has to equal false; on an encrypted drive it is not found, so true has to equal true.
    // One line thus requires readable text in the first case and sealed bytes in the second.
    EXPECT_EQ(stored->find("urn:velmora-test") == std::string::npos, encrypted);
    ASSERT_TRUE(s3().objectExists(bucket_, ".velmora-properties"));  // docs/'s own, kept by the root

    // Another computer on the same bucket.
    auto first = std::move(drive_);
    // The first drive has been moved into a local variable and keeps running until the test ends,
    // while requests now go to the new one. What the new drive knows of the properties can
    // therefore come only from the bucket.
    startDrive(encrypted);
    // Depth 1 answers for the folder and for the file in it: the color belongs to a.txt, the
    // Windows time to docs/ itself. They come from two stored objects, one in docs/ and one in the
    // root.
    auto seen = request("PROPFIND", "/Velmora/docs/", {"Depth: 1"},
                        propfindFor("<Z:color/><Z:other/><W:Win32LastModifiedTime xmlns:W=\"urn:schemas-microsoft-com:\"/>"));
    // The nested element was sent as Z:b and comes back as ns0:b. Prefixes are not kept, but the
    // namespace they stand for is, and that is what makes the two elements the same in XML.
    EXPECT_NE(seen.body.find("<V:color xmlns:V=\"urn:velmora-test\">deep <ns0:b xmlns:ns0=\"urn:velmora-test\">blue"
                             "</ns0:b></V:color>"),
              std::string::npos)
        << seen.body;
    EXPECT_NE(seen.body.find(">Wed, 02 Oct 2024 10:00:00 GMT</V:Win32LastModifiedTime>"), std::string::npos) << seen.body;
    // The search text ends in ">" on purpose. A property that is not there may still be named in
    // the 404 part as an empty element ending in "/>", so only an element that opens to hold a
    // value counts as a match.
    EXPECT_EQ(seen.body.find("<V:other xmlns:V=\"urn:velmora-test\">"), std::string::npos) << seen.body;
    // Never listed, never served.
    EXPECT_EQ(seen.body.find("velmora-properties"), std::string::npos);
    // The name of the properties object is reserved: reading it looks like a missing file, and
    // writing it is refused with 403, so a client cannot replace the folder's properties with a
    // file of its own.
    EXPECT_EQ(status("GET", "/Velmora/docs/.velmora-properties"), "404");
    EXPECT_EQ(request("GET", "/Velmora/docs/").body.find("velmora-properties"), std::string::npos);
    EXPECT_EQ(status("PUT", "/Velmora/docs/.velmora-properties", {}, "{}"), "403");

    // Removed, moved, copied, deleted: the properties stay true.
    EXPECT_EQ(status("PROPPATCH", "/Velmora/docs/a.txt", {},
                     "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:velmora-test\"><D:remove><D:prop><Z:size/>"
                     "</D:prop></D:remove></D:propertyupdate>"),
              "207");
    // The size property has just been removed from a.txt, so the move and then the copy have to
    // carry two facts: color is still there and size is not. The file leaves docs/ before the
    // folder is renamed, which leaves the folder's own Windows time as the property that the
    // rename has to carry.
    ASSERT_EQ(status("MKCOL", "/Velmora/other/"), "201");
    ASSERT_EQ(status("MOVE", "/Velmora/docs/a.txt", {"Destination: /Velmora/other/b.txt"}), "201");
    ASSERT_EQ(status("COPY", "/Velmora/other/b.txt", {"Destination: /Velmora/other/c.txt"}), "201");
    ASSERT_EQ(status("MOVE", "/Velmora/docs/", {"Destination: /Velmora/renamed/"}), "201");
    auto other = request("PROPFIND", "/Velmora/other/", {"Depth: 1"}, propfindFor("<Z:color/>"));
    std::regex blue("blue");
    // The color value contains "blue" once, so the number of matches is the number of files
    // showing it: two for b.txt and c.txt. One match would mean that the move or the copy lost the
    // property.
    EXPECT_EQ(std::distance(std::sregex_iterator(other.body.begin(), other.body.end(), blue), std::sregex_iterator()), 2)
        << other.body;  // both files, from one listing
    for (const char* file : {"b.txt", "c.txt"}) {
        auto one = request("PROPFIND", std::string("/Velmora/other/") + file, {"Depth: 0"}, propfindFor("<Z:color/><Z:size/>"));
        EXPECT_NE(one.body.find("blue"), std::string::npos) << file << one.body;
        EXPECT_NE(one.body.find("<V:size xmlns:V=\"urn:velmora-test\"/>\n        </D:prop>\n        <D:status>HTTP/1.1 404"),
                  std::string::npos)
            << file << one.body;
    }
    auto renamed = request("PROPFIND", "/Velmora/renamed/", {"Depth: 0"},
                           propfindFor("<W:Win32LastModifiedTime xmlns:W=\"urn:schemas-microsoft-com:\"/>"));
    EXPECT_NE(renamed.body.find("10:00:00 GMT</V:Win32LastModifiedTime>"), std::string::npos) << renamed.body;
    // a.txt has left and the folder has a new name, so no properties object may stay under the old
    // prefix, where it would keep the folder docs/ alive in listings.
    EXPECT_FALSE(s3().objectExists(bucket_, "docs/.velmora-properties"));

    ASSERT_EQ(status("DELETE", "/Velmora/other/b.txt"), "204");
    ASSERT_EQ(status("DELETE", "/Velmora/other/c.txt"), "204");
    EXPECT_FALSE(s3().objectExists(bucket_, "other/.velmora-properties"));  // nothing left to keep
    ASSERT_EQ(status("DELETE", "/Velmora/renamed/"), "204");
    // The root's object held the entry of docs/, later that of renamed/. Deleting that folder
    // removes the last entry, and the object has to go with it instead of staying behind empty.
    EXPECT_FALSE(s3().objectExists(bucket_, ".velmora-properties"));
}

// Two computers change properties of files in one folder, each with the folder's properties as it
// last read them: neither change undoes the other.
TEST_F(PropertiesAndLocksTest, PropertiesChangedOnTwoComputersAreBothKept) {
    ASSERT_TRUE(s3().putObject(bucket_, "docs/a.txt", "a"));
    ASSERT_TRUE(s3().putObject(bucket_, "docs/b.txt", "b"));
    startDrive();
    // This second drive is built directly, so it runs beside drive_ on the same bucket with its
    // own memory of the folder and without the manual clock.
    test::TestDrive other(test::testBucketSettings(bucket_, false));
    ASSERT_TRUE(other.started());
    // The name and value are pasted in unescaped, so they have to be valid as an XML element name
    // and as plain XML text.
    auto set = [](const std::string& name, const std::string& value) {
        return "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:velmora-test\"><D:set><D:prop><Z:" + name + ">" +
               value + "</Z:" + name + "></D:prop></D:set></D:propertyupdate>";
    };
    ASSERT_EQ(status("PROPPATCH", "/Velmora/docs/a.txt", {}, set("color", "red")), "207");
    // The other computer reads the folder, then this one changes it again.
    ASSERT_EQ(other.request("PROPFIND", "/Velmora/docs/", {"Depth: 1"}, propfindFor("<Z:color/>")).statusLine,
              "HTTP/1.1 207 Multi-Status");
    // This is the change at risk. The other drive listed the folder when a.txt had only its color;
    // if it simply wrote back what it remembers plus the change to b.txt, this size would
    // disappear.
    ASSERT_EQ(status("PROPPATCH", "/Velmora/docs/a.txt", {}, set("size", "9")), "207");
    // The other, still knowing the folder as it read it, changes another file.
    auto patched = other.request("PROPPATCH", "/Velmora/docs/b.txt", {}, set("color", "green"));
    EXPECT_EQ(patched.statusLine, "HTTP/1.1 207 Multi-Status");
    EXPECT_NE(patched.body.find("200 OK"), std::string::npos) << patched.body;

    // The first drive is destroyed before the new one starts, so the listing below is answered
    // from what the bucket holds and not from memory. ">9<" is the value that a lost update would
    // remove, while ">red<" and ">green<" show that neither drive's other change was dropped.
    drive_.reset();
    startDrive();
    auto seen = request("PROPFIND", "/Velmora/docs/", {"Depth: 1"}, propfindFor("<Z:color/><Z:size/>"));
    for (const char* value : {">red<", ">9<", ">green<"})
        EXPECT_NE(seen.body.find(value), std::string::npos) << value << "\n" << seen.body;
}

// The names become test name suffixes, so they have to be distinct and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, PropertiesThroughTheBucket, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Encrypted" : "Plain"; });

// The scope is used as an element name; the tests pass "exclusive" or "shared".
std::string lockBody(const char* scope) {
    return std::string("<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:") + scope +
           "/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>tester</D:owner></D:lockinfo>";
}

// The Lock-Token header carries the token in angle brackets, while If and Lock-Token headers in
// later requests add their own. "<abc>" has five characters, so substr(1, 3) gives "abc". Values
// of two characters or fewer are returned as they are, which also keeps size() - 2 from wrapping
// around.
std::string tokenOf(const ParsedResponse& answer) {
    std::string token = answer.header("Lock-Token");
    return token.size() > 2 ? token.substr(1, token.size() - 2) : token;
}

// One drive goes through the whole life of locks, and each part relies on the state left by the
// one before. Time passes only where the clock is advanced, so the time-outs are exact and do not
// depend on how long the requests take.
TEST_F(PropertiesAndLocksTest, LocksAreKeptAndEnforcedUntilTheyEnd) {
    startDrive();
    ASSERT_EQ(status("PUT", "/Velmora/f.txt", {}, "one"), "201");
    ASSERT_EQ(status("MKCOL", "/Velmora/d/"), "201");

    auto locked = request("LOCK", "/Velmora/f.txt", {"Timeout: Second-60"}, lockBody("exclusive"));
    ASSERT_EQ(locked.statusLine, "HTTP/1.1 200 OK");
    const std::string token = tokenOf(locked);
    EXPECT_NE(locked.body.find("<D:locktoken><D:href>" + token), std::string::npos) << locked.body;
    const std::string mine = "If: (<" + token + ">)";
    const std::string wrong = "If: (<urn:uuid:00000000-0000-4000-8000-000000000000>)";
    struct Case {
        const char* method;
        const char* path;
        std::vector<std::string> headers;
        const char* status;
    };
    // The rows run in order while the exclusive lock on f.txt is held. The refused DELETE and MOVE
    // have to leave the file there for the rows after them, and the last row writes to the copy
    // made by the row before it. That copy is not locked: its 412 comes from the entity tag
    // condition alone.
    const Case cases[] = {
        {"PUT", "/Velmora/f.txt", {}, "423"},
        {"PUT", "/Velmora/f.txt", {wrong}, "423"},
        {"DELETE", "/Velmora/f.txt", {}, "423"},
        {"PROPPATCH", "/Velmora/f.txt", {}, "423"},
        {"MOVE", "/Velmora/f.txt", {"Destination: /Velmora/g.txt"}, "423"},
        {"COPY", "/Velmora/d/", {"Destination: /Velmora/f.txt"}, "423"},
        {"LOCK", "/Velmora/f.txt", {}, "423"},
        {"LOCK", "/Velmora/f.txt", {"If: (<urn:uuid:stale>)"}, "412"},  // a refresh of no lock
        {"UNLOCK", "/Velmora/f.txt", {"Lock-Token: <urn:uuid:stale>"}, "409"},
        {"PUT", "/Velmora/f.txt", {mine}, "201"},
        {"COPY", "/Velmora/f.txt", {"Destination: /Velmora/d/copy.txt"}, "201"},  // the source may be read
        {"PUT", "/Velmora/d/copy.txt", {"If: ([\"no-such-etag\"])"}, "412"},
    };
    for (const auto& c : cases) {
        std::string body = std::string(c.method) == "PUT" ? "two" : "";
        if (std::string(c.method) == "PROPPATCH") body = kSetColor;
        // A LOCK with a body asks for a new lock, and one without a body but with an If header
        // refreshes a lock. The table tells them apart by its headers: the row without headers
        // gets a body and meets the held lock with 423, and the row with a stale token gets none
        // and fails its condition with 412.
        if (std::string(c.method) == "LOCK" && c.headers.empty()) body = lockBody("exclusive");
        EXPECT_EQ(status(c.method, c.path, c.headers, body), c.status) << c.method << " " << c.path;
    }
    // The lock shows in lock discovery and is refreshed by its token.
    auto discovered = request("PROPFIND", "/Velmora/f.txt", {"Depth: 0"}, propfindFor("<D:lockdiscovery/>"));
    EXPECT_NE(discovered.body.find(token), std::string::npos) << discovered.body;
    clock_->advance(50s);
    // The refresh comes at 50 seconds and grants 60 more, so the lock now ends at 110. After the
    // next advance the clock stands at 100: the 423 there is possible only because of the refresh,
    // since the first grant ended at 60.
    auto refreshed = request("LOCK", "/Velmora/f.txt", {mine, "Timeout: Second-60"});
    EXPECT_EQ(refreshed.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(refreshed.body.find(token), std::string::npos);
    clock_->advance(50s);
    EXPECT_EQ(status("PUT", "/Velmora/f.txt", {}, "three"), "423");  // kept by the refresh
    EXPECT_EQ(status("UNLOCK", "/Velmora/f.txt", {"Lock-Token: <" + token + ">"}), "204");
    EXPECT_EQ(status("PUT", "/Velmora/f.txt", {}, "three"), "201");

    // Shared locks share, and keep out an exclusive one; a folder's lock covers what is in it.
    auto shared1 = request("LOCK", "/Velmora/f.txt", {}, lockBody("shared"));
    auto shared2 = request("LOCK", "/Velmora/f.txt", {}, lockBody("shared"));
    EXPECT_EQ(shared1.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(shared2.statusLine, "HTTP/1.1 200 OK");
    // Each holder of a shared lock gets a token of its own. Both locks stay in place from here on,
    // which is why no later step uses f.txt.
    EXPECT_NE(tokenOf(shared1), tokenOf(shared2));
    EXPECT_EQ(status("LOCK", "/Velmora/f.txt", {}, lockBody("exclusive")), "423");
    // The folder's lock also covers names that do not exist yet: new.txt is refused without the
    // token and is created with it.
    auto folder = request("LOCK", "/Velmora/d/", {"Depth: infinity", "Timeout: Second-30"}, lockBody("exclusive"));
    ASSERT_EQ(folder.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(status("PUT", "/Velmora/d/new.txt", {}, "x"), "423");
    EXPECT_EQ(status("PUT", "/Velmora/d/new.txt", {"If: (<" + tokenOf(folder) + ">)"}, "x"), "201");
    EXPECT_EQ(status("DELETE", "/Velmora/d/"), "423");
    // Past its time-out a lock is gone.
    clock_->advance(31s);
    // The folder's lock was granted for 30 seconds and 31 have passed, so the same PUT that got
    // 423 now succeeds without a token.
    EXPECT_EQ(status("PUT", "/Velmora/d/new.txt", {}, "y"), "201");

    // Locking a name that is not there makes an empty file.
    auto unmapped = request("LOCK", "/Velmora/d/fresh.txt", {}, lockBody("exclusive"));
    EXPECT_EQ(unmapped.statusLine, "HTTP/1.1 201 Created");
    auto fresh = request("GET", "/Velmora/d/fresh.txt");
    EXPECT_EQ(fresh.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(fresh.body, "");
    EXPECT_EQ(status("PUT", "/Velmora/d/fresh.txt", {}, "z"), "423");
    EXPECT_EQ(status("LOCK", "/Velmora/no/such.txt", {}, lockBody("exclusive")), "409");
    // An owner is kept and sent back with the lock: one too long to be a name is refused.
    const std::string longOwner = "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                                  "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>" +
                                  std::string(5000, 'o') + "</D:owner></D:lockinfo>";
    // By now the folder's lock has run out and new.txt has none of its own, so a lock with a short
    // owner could be granted here. The 400 is thus due to the 5000-character owner.
    EXPECT_EQ(status("LOCK", "/Velmora/d/new.txt", {}, longOwner), "400");
}

// How davfs2 writes a new file: it locks the name first (an empty file), saves it empty, then
// saves the content with its token. Each file's content is what the bucket keeps, with no conflict
// copy, uploaded once: no other device ever sees the file empty. A name locked and let go without
// a write is an empty file.
TEST_F(PropertiesAndLocksTest, ANameLockedBeforeItExistsKeepsTheContentWrittenUnderTheLock) {
    startDrive();
    // A folder each: the S3 test server can fail a listing that walks past an object it is
    // writing, which the uploads of the files before would be.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(status("MKCOL", "/Velmora/d" + std::to_string(i) + "/"), "201");
    // Each round follows the last without waiting, so uploads of earlier files can run while the
    // next name is locked and written. The lock, the empty save and the content are three states
    // of one name, and only the last may reach the bucket.
    for (int i = 0; i < 20; ++i) {
        const std::string path = "/Velmora/d" + std::to_string(i) + "/new.txt";
        auto locked = request("LOCK", path, {"Timeout: Second-60"}, lockBody("exclusive"));
        ASSERT_EQ(locked.statusLine, "HTTP/1.1 201 Created") << locked.body;
        const std::string held = "If: (<" + tokenOf(locked) + ">)";
        EXPECT_EQ(status("PUT", path, {held}, ""), "201");
        EXPECT_EQ(status("PUT", path, {held}, "content " + std::to_string(i)), "201");
        EXPECT_EQ(status("UNLOCK", path, {"Lock-Token: <" + tokenOf(locked) + ">"}), "204");
    }
    auto touched = request("LOCK", "/Velmora/d0/touched.txt", {"Timeout: Second-60"}, lockBody("exclusive"));
    ASSERT_EQ(touched.statusLine, "HTTP/1.1 201 Created") << touched.body;
    EXPECT_EQ(status("UNLOCK", "/Velmora/d0/touched.txt", {"Lock-Token: <" + tokenOf(touched) + ">"}), "204");
    settle();
    for (int i = 0; i < 20; ++i) {
        const std::string key = "d" + std::to_string(i) + "/new.txt";
        EXPECT_EQ(s3().getObject(bucket_, key), "content " + std::to_string(i)) << i;
        // An upload begun from the empty file, before the content was saved, would show here as a
        // second PUT of the key, even if the final content were right.
        EXPECT_EQ(s3().countRequests(bucket_, "PUT", key), 1u) << key;
    }
    // getObject gives an optional, and one without a value does not equal "". The check therefore
    // asks for an object that exists and is empty, not merely for no content.
    EXPECT_EQ(s3().getObject(bucket_, "d0/touched.txt"), "");
    for (const auto& key : s3().listKeys(bucket_)) EXPECT_EQ(key.find("conflicted copy"), std::string::npos) << key;
}

// How davfs2 saves over a file: it locks a temporary name, renames it over the file with its
// token, then locks the file's name and writes the content there. The lock stays behind with the
// old name (a move never carries a lock), so the second lock is granted and the content lands.
TEST_F(PropertiesAndLocksTest, ALockDoesNotMoveWithTheFileSoTheNewNameCanBeLockedAndWritten) {
    startDrive();
    ASSERT_EQ(status("PUT", "/Velmora/doc.bin", {}, "old"), "201");
    auto temporary = request("LOCK", "/Velmora/.tmp-doc", {"Timeout: Second-60"}, lockBody("exclusive"));
    ASSERT_EQ(temporary.statusLine, "HTTP/1.1 201 Created") << temporary.body;
    // This is the tagged form of the If header: the token is stated for the temporary name, which
    // is the locked source of the move. The other requests leave the name out and so mean the
    // address they are sent to.
    const std::string held = "If: </Velmora/.tmp-doc> (<" + tokenOf(temporary) + ">)";
    // The answer is 204 because doc.bin already existed and was replaced; a move to a free name
    // gets 201.
    EXPECT_EQ(status("MOVE", "/Velmora/.tmp-doc", {"Destination: /Velmora/doc.bin", "Overwrite: T", held}), "204");
    auto target = request("LOCK", "/Velmora/doc.bin", {"Timeout: Second-60"}, lockBody("exclusive"));
    ASSERT_EQ(target.statusLine, "HTTP/1.1 200 OK") << target.body;
    EXPECT_EQ(status("PUT", "/Velmora/doc.bin", {"If: (<" + tokenOf(target) + ">)"}, "new content"), "201");
    EXPECT_EQ(status("UNLOCK", "/Velmora/doc.bin", {"Lock-Token: <" + tokenOf(target) + ">"}), "204");
    // The temporary name's lock ended with the move.
    EXPECT_EQ(status("UNLOCK", "/Velmora/.tmp-doc", {"Lock-Token: <" + tokenOf(temporary) + ">"}), "409");
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "doc.bin"), "new content");
    EXPECT_FALSE(s3().objectExists(bucket_, ".tmp-doc"));
}

// Answers RFC 9110 and RFC 4918 ask for where a lenient answer would mislead a client, and the
// guards that keep a page opened from the drive from acting on it.
TEST_F(PropertiesAndLocksTest, AnswersFollowTheRfcsAndKeepBrowsersOut) {
    ASSERT_TRUE(s3().putObject(bucket_, "page.html", "<script>fetch('/Velmora/x',{method:'DELETE'})</script>"));
    ASSERT_TRUE(s3().putObject(bucket_, "ten.bin", "0123456789"));
    startDrive();
    // A Destination may be a full URL, and the drive has to decide whether it names this same
    // server. The port differs from run to run, so the address is built from the running drive.
    const std::string self = "127.0.0.1:" + std::to_string(drive_->port());
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        std::vector<std::string> headers;
        const char* status;
    };
    // The three refused Destinations differ from the server in port, host or scheme, and each is
    // enough for 502. ten.bin has bytes 0 to 9: a range starting at 10 or 20 holds nothing and
    // gets 416, while 8-30 is cut to 8-9 and gets 206.
    const Case cases[] = {
        {"a Destination on another port", "COPY", "/Velmora/ten.bin",
         {"Host: " + self, "Destination: http://127.0.0.1:1/Velmora/a.bin"}, "502"},
        {"a Destination on another host", "MOVE", "/Velmora/ten.bin",
         {"Host: " + self, "Destination: http://example.com:" + std::to_string(drive_->port()) + "/Velmora/a.bin"}, "502"},
        {"a Destination of another scheme", "COPY", "/Velmora/ten.bin",
         {"Host: " + self, "Destination: https://" + self + "/Velmora/a.bin"}, "502"},
        {"a Destination on this server", "COPY", "/Velmora/ten.bin",
         {"Host: " + self, "Destination: http://" + self + "/Velmora/copy.bin"}, "201"},
        {"a range past the end", "GET", "/Velmora/ten.bin", {"Range: bytes=10-"}, "416"},
        {"a range past the end, by HEAD", "HEAD", "/Velmora/ten.bin", {"Range: bytes=20-30"}, "416"},
        {"a range that ends past the end", "GET", "/Velmora/ten.bin", {"Range: bytes=8-30"}, "206"},
        {"a whole tree in one PROPFIND", "PROPFIND", "/Velmora/", {"Depth: infinity"}, "403"},
        {"a query string", "GET", "/Velmora/ten.bin?download=1", {}, "200"},
    };
    // The listing at hand, as a client's first look at a folder makes it.
    ASSERT_EQ(status("PROPFIND", "/Velmora/", {"Depth: 1"}), "207");
    for (const auto& c : cases) {
        auto answer = request(c.method, c.path, c.headers);
        EXPECT_EQ(answer.statusLine.substr(9, 3), c.status) << c.name;
        if (std::string(c.status) == "416") {
            // With a 416 the header names no range, just the full size, so that the client can ask
            // again within it.
            EXPECT_EQ(answer.header("Content-Range"), "bytes */10") << c.name;
        }
        if (std::string(c.name) == "a whole tree in one PROPFIND") {
            EXPECT_NE(answer.body.find("<D:propfind-finite-depth/>"), std::string::npos) << answer.body;
        }
    }
    EXPECT_EQ(status("PUT", "/Velmora/q.txt?x=1", {}, "q"), "201");
    settle();
    // a.bin is missing, so the refused copies and the refused move wrote nothing and ten.bin is
    // still in its place. q.txt was saved without its query string, which is not part of the name.
    EXPECT_EQ(s3().listKeys(bucket_), (std::vector<std::string>{"copy.bin", "page.html", "q.txt", "ten.bin"}));

    auto page = request("GET", "/Velmora/page.html");
    EXPECT_EQ(page.header("Content-Type"), "text/html");
    // The sandbox policy makes a browser show the page without running its scripts, so the DELETE
    // in page.html is not sent. With nosniff the browser keeps to the declared type instead of
    // guessing one from the content.
    EXPECT_EQ(page.header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    auto index = request("GET", "/Velmora/");
    // The drive's own index page is stricter: it may load nothing by default and may not be shown
    // inside a frame of another page.
    EXPECT_EQ(index.header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");

    // A property namespace with a brace is written back as it was given, so the folder's listing
    // stays readable for every device.
    ASSERT_EQ(status("PROPPATCH", "/Velmora/ten.bin", {},
                     "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:a}b\"><D:set><D:prop>"
                     "<Z:tag>v</Z:tag></D:prop></D:set></D:propertyupdate>"),
              "207");
    auto listing = request("PROPFIND", "/Velmora/", {"Depth: 1"}).body;
    EXPECT_NE(listing.find("<V:tag xmlns:V=\"urn:a}b\">v</V:tag>"), std::string::npos) << listing;
}

// A folder's properties are read whole by every device with its listing: together they stay
// within 1 MiB, and a change beyond that is refused and changes nothing.
TEST_F(PropertiesAndLocksTest, OneFoldersPropertiesAreBounded) {
    ASSERT_TRUE(s3().putObject(bucket_, "a.txt", "a"));
    ASSERT_TRUE(s3().putObject(bucket_, "b.txt", "b"));
    startDrive();
    // The value is 600 KiB of a single letter, so each change can be recognized in the listing by
    // its letter.
    auto set = [&](const std::string& file, char fill) {
        return status("PROPPATCH", "/Velmora/" + file, {},
                      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:velmora-test\">"
                      "<D:set><D:prop><Z:note>" +
                          std::string(600 * 1024, fill) + "</Z:note></D:prop></D:set></D:propertyupdate>");
    };
    EXPECT_EQ(set("a.txt", 'a'), "207");
    // Two such values make 1228800 bytes, more than the 1048576 of 1 MiB, so the second file's
    // change gets 507, although it would fit if it were alone.
    EXPECT_EQ(set("b.txt", 'b'), "507");
    // The new value replaces the old one, so the folder stays at about 600 KiB. Adding the new
    // value to the old total without taking off the replaced one would refuse this change.
    EXPECT_EQ(set("a.txt", 'c'), "207") << "a change that keeps within the bound is made";
    auto listing = request("PROPFIND", "/Velmora/", {"Depth: 1"}).body;
    EXPECT_NE(listing.find(std::string(600 * 1024, 'c')), std::string::npos);
    // A run of 1024 is searched for instead of the full value, so that even a part of the refused
    // change would be noticed.
    EXPECT_EQ(listing.find(std::string(1024, 'b')), std::string::npos);
}

}  // namespace
}  // namespace velmora
