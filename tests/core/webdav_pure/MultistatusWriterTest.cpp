/*
 * Checks the XML answers to WebDAV listings character by character, together with the small
 * helpers that form names, dates, links and path prefixes. The file and entry helpers supply the
 * two sides: one makes the bucket's objects that go into a writer, the other the text expected to
 * come out. A whole document is kHead, the entries in the order they are written, then kTail.
 * Entries without a modification time of their own take the time given to the writer, which is why
 * the tests pass the fixed kNow instead of reading a clock.
 */
#include "core/webdav/MultistatusWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/PiecewiseChecks.h"

namespace velmora::webdav {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;
using cache::ListedFile;

// 2024-03-05 14:07:09 UTC, a Tuesday.
const auto kNow = std::chrono::system_clock::time_point(sys_days{std::chrono::year{2024} / 3 / 5} + 14h + 7min + 9s);
// 1999-12-31 23:59:59.750 UTC, a Friday.
const auto kOld =
    std::chrono::system_clock::time_point(sys_days{std::chrono::year{1999} / 12 / 31} + 23h + 59min + 59s + 750ms);

// The tag is stored without quotes; the writer adds them, so the expected text has "\"e\"". Tests
// that need another tag, or none, change the item afterwards.
ListedFile file(std::string key, std::int64_t size, std::chrono::system_clock::time_point modified) {
    ListedFile item;
    item.key = std::move(key);
    item.size = size;
    item.lastModified = modified;
    item.etag = "e";
    return item;
}

// Builds one expected response element. It encodes and escapes nothing, so callers pass href and
// name as they must appear in the XML. An empty etag leaves out the whole getetag line, and folder
// changes nothing but the resourcetype.
std::string entry(const std::string& href, const std::string& name, bool folder, const std::string& size,
                  const std::string& modified, const std::string& created, const std::string& etag = "") {
    return "<D:response>\n"
           "    <D:href>" +
           href +
           "</D:href>\n"
           "    <D:propstat>\n"
           "        <D:prop>\n"
           "            <D:displayname>" +
           name + "</D:displayname>\n" +
           (folder ? "            <D:resourcetype><D:collection/></D:resourcetype>\n"
                   : "            <D:resourcetype/>\n") +
           "            <D:getcontentlength>" + size +
           "</D:getcontentlength>\n"
           "            <D:getlastmodified>" +
           modified +
           "</D:getlastmodified>\n"
           "            <D:creationdate>" +
           created +
           "</D:creationdate>\n" +
           (etag.empty() ? std::string() : "            <D:getetag>" + etag + "</D:getetag>\n") +
           "        </D:prop>\n"
           "        <D:status>HTTP/1.1 200 OK</D:status>\n"
           "    </D:propstat>\n"
           "</D:response>\n";
}

// The head ends with a newline and the tail does not; since whole texts are compared, a stray line
// break in the writer's output fails the tests.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
const std::string kTail = "</D:multistatus>";
const std::string kNowHttp = "Tue, 05 Mar 2024 14:07:09 GMT";
const std::string kNowIso = "2024-03-05T14:07:09Z";
// kOld lies 750 ms after this second. The fraction is dropped, not rounded, which would turn the
// date into 1 January 2000.
const std::string kOldHttp = "Fri, 31 Dec 1999 23:59:59 GMT";
const std::string kOldIso = "1999-12-31T23:59:59Z";

// Seven entries cover the ways a name can need treatment: spaces, markup characters, bytes outside
// ASCII and characters with a meaning in URLs.
TEST(MultistatusWriter, RootListingIsExactTextWithEncodedHrefsAndEscapedNames) {
    std::vector<std::string> folders = {"Photos/", "Q&A <1>/"};
    std::vector<ListedFile> files = {file("a b.txt", 5, kOld), file("R&D.txt", 12, kOld), file("a<b", 0, kOld),
                                       file("caf\xC3\xA9 #1?;%.txt", 7, kNow)};
    files[1].etag.clear();
    // Unlike etag, tag already carries its quotes and is written as it is.
    files[1].tag = "\"v7-1\"";  // a pending save's tag
    files[2].etag.clear();       // no tag at all
    MultistatusWriter writer("/Velmora", kNow, false);
    writer.addRoot();
    // Files are the first argument, yet the folders come first in the answer; the expected text
    // below depends on that order.
    writer.addChildren(files, folders);

    // Links are percent-encoded first and XML-escaped after. In "Q&A <1>" the & survives the
    // encoding and becomes &amp;, while < becomes %3C; the display name is merely escaped, so
    // there < becomes &lt;.
    std::string expected =
        kHead + entry("/Velmora/", "Velmora", true, "0", kNowHttp, kNowIso) +
        entry("/Velmora/Photos/", "Photos", true, "0", kNowHttp, kNowIso) +
        entry("/Velmora/Q&amp;A%20%3C1%3E/", "Q&amp;A &lt;1&gt;", true, "0", kNowHttp, kNowIso) +
        entry("/Velmora/a%20b.txt", "a b.txt", false, "5", kOldHttp, kOldIso, "\"e\"") +
        entry("/Velmora/R&amp;D.txt", "R&amp;D.txt", false, "12", kOldHttp, kOldIso, "\"v7-1\"") +
        entry("/Velmora/a%3Cb", "a&lt;b", false, "0", kOldHttp, kOldIso) +
        entry("/Velmora/caf%C3%A9%20%231%3F%3B%25.txt", "caf\xC3\xA9 #1?;%.txt", false, "7", kNowHttp, kNowIso,
              "\"e\"") +
        kTail;
    EXPECT_EQ(writer.text(), expected);
    // The root, two folders and four files.
    EXPECT_EQ(writer.entryCount(), 7u);
}

// An encrypted object is 28 bytes longer than its content: 1028 is shown as 1000 and 28 as 0.
// Sizes below 28, here 10 and 0, are shown as 0 and do not turn negative.
TEST(MultistatusWriter, EncryptedListingShowsContentSizesButCachedFilesAsTheyAre) {
    std::vector<ListedFile> files = {file("big.bin", 1028, kOld), file("tiny", 10, kOld), file("exact", 28, kOld),
                                       file("empty", 0, kOld)};
    MultistatusWriter encrypted("/Velmora", kNow, true);
    encrypted.addChildren(files, {});
    // The size of a cached file is already that of its content: taking 28 from it would show 0
    // instead of 5. It has no modification time or tag to pass on, so it gets kNow and no getetag.
    encrypted.addCachedFile("cached.txt", 5);
    const std::string tag = "\"e\"";
    std::string expected = kHead + entry("/Velmora/big.bin", "big.bin", false, "1000", kOldHttp, kOldIso, tag) +
                           entry("/Velmora/tiny", "tiny", false, "0", kOldHttp, kOldIso, tag) +
                           entry("/Velmora/exact", "exact", false, "0", kOldHttp, kOldIso, tag) +
                           entry("/Velmora/empty", "empty", false, "0", kOldHttp, kOldIso, tag) +
                           entry("/Velmora/cached.txt", "cached.txt", false, "5", kNowHttp, kNowIso) + kTail;
    EXPECT_EQ(encrypted.text(), expected);

    // The same object in a drive without encryption keeps its 1028 bytes.
    MultistatusWriter plain("", kNow, false);
    plain.addListedFile(files[0]);
    EXPECT_EQ(plain.text(), kHead + entry("/big.bin", "big.bin", false, "1028", kOldHttp, kOldIso, tag) + kTail);
}

TEST(MultistatusWriter, RootAndFoldersWithAndWithoutBaseHref) {
    // With an empty base the links start at "/", but the root is still displayed as "Velmora". The
    // folder Docs/2024/ is displayed by its last component.
    MultistatusWriter bare("", kNow, false);
    bare.addRoot();
    bare.addFolder("Docs/2024/");
    bare.addCachedFile("Docs/2024/report.pdf", 1234);
    EXPECT_EQ(bare.text(), kHead + entry("/", "Velmora", true, "0", kNowHttp, kNowIso) +
                               entry("/Docs/2024/", "2024", true, "0", kNowHttp, kNowIso) +
                               entry("/Docs/2024/report.pdf", "report.pdf", false, "1234", kNowHttp, kNowIso) + kTail);

    // A writer without entries still gives a complete, well-formed document.
    MultistatusWriter empty("/Velmora", kNow, false);
    EXPECT_EQ(empty.text(), kHead + kTail);
}

// A large answer is measured and then written in pieces: the pieces make exactly the measured
// document, whether the names are plain or selected properties, and a sink that stops ends it.
TEST(MultistatusWriter, WrittenInPiecesItIsTheMeasuredDocument) {
    std::vector<ListedFile> files;
    // Every third name contains " &", which grows when encoded and escaped. A length measured from
    // the raw names would therefore not match what is written.
    for (int i = 0; i < 2000; ++i) files.push_back(file("many/f" + std::to_string(i) + (i % 3 ? ".txt" : " &.bin"), i, kOld));
    const std::vector<std::string> folders = {"many/sub/"};
    for (const bool selected : {false, true}) {
        MultistatusWriter writer("/Velmora", kNow, false);
        if (selected) {
            PropfindBody body;
            body.kind = PropfindBody::Kind::prop;
            body.names = {"{DAV:}getcontentlength", "{urn:x}colour"};
            // The callback adds properties per path: f7.txt and f17.txt get a colour, but the 27th
            // file does not, since 27 is divisible by 3 and its name ends in .bin. The result
            // depends on the path alone, so asking again gives the same entry.
            writer.select(body, [](const std::string& path, bool) {
                MultistatusWriter::Extras extras;
                if (path.ends_with("7.txt")) extras.dead = {{"{urn:x}colour", "blue"}};
                return extras;
            });
        }
        writer.addFolder("many/");
        writer.addChildren(files, folders);
        std::string whole = writer.text();
        EXPECT_TRUE(whole.ends_with("</D:multistatus>"));
        // The folder many/, its subfolder and the 2000 files.
        EXPECT_EQ(writer.entryCount(), 2002u);
        // Two thousand entries make the text far longer than 16 * 1024, so the comparison covers
        // entries well beyond the first piece.
        testing::expectWrittenInPieces(writer, whole, 16 * 1024);
    }
}

// Slashes at the end and repeated ones are skipped, so "//x//" gives "x". When no component is
// left, the name falls back to "Velmora".
TEST(MultistatusWriter, DisplayNameIsTheLastComponentOrVelmora) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "Velmora"},
        {"", "Velmora"},
        {"/Velmora/", "Velmora"},
        {"/Velmora/Photos/", "Photos"},
        {"/Velmora/Photos/a.jpg", "a.jpg"},
        {"//x//", "x"},
        {"/a b/c d", "c d"},
    };
    for (const auto& [href, name] : cases) EXPECT_EQ(MultistatusWriter::displayName(href), name) << href;
}

TEST(MultistatusWriter, DatesAreEnglishUtcWholeSeconds) {
    using std::chrono::system_clock;
    // The fraction is cut towards the past: half a second before the epoch is 23:59:59 in 1969,
    // where cutting towards zero would give 1970. The last row is the first second that no longer
    // fits a signed 32-bit time.
    const std::tuple<system_clock::time_point, const char*, const char*> cases[] = {
        {kNow, "Tue, 05 Mar 2024 14:07:09 GMT", "2024-03-05T14:07:09Z"},
        {kOld, "Fri, 31 Dec 1999 23:59:59 GMT", "1999-12-31T23:59:59Z"},
        {system_clock::time_point{}, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00Z"},
        {system_clock::time_point{} - 500ms, "Wed, 31 Dec 1969 23:59:59 GMT", "1969-12-31T23:59:59Z"},
        {system_clock::time_point(sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms),
         "Thu, 29 Feb 2024 23:59:59 GMT", "2024-02-29T23:59:59Z"},
        {system_clock::time_point(sys_days{std::chrono::year{2038} / 1 / 19} + 3h + 14min + 8s),
         "Tue, 19 Jan 2038 03:14:08 GMT", "2038-01-19T03:14:08Z"},
    };
    for (const auto& [time, http, iso] : cases) {
        EXPECT_EQ(MultistatusWriter::httpDate(time), http);
        EXPECT_EQ(MultistatusWriter::iso8601Date(time), iso);
    }
}

// Encoding works byte by byte: the euro sign is three bytes in UTF-8 and becomes %E2%82%AC.
TEST(MultistatusWriter, HrefEncodingKeepsTheUrlPathSetOnly) {
    EXPECT_EQ(MultistatusWriter::encodeHref("/AZaz09!$&'()*+,-./:=@_~"), "/AZaz09!$&'()*+,-./:=@_~");
    // The percent sign is encoded as well, so a name holding a literal %20 keeps its meaning. It
    // also means that a link must be encoded once: a second pass would turn %20 into %2520.
    EXPECT_EQ(MultistatusWriter::encodeHref(" %?#;\"<>[]\\^`{|}\x7F"),
              "%20%25%3F%23%3B%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D%7F");
    EXPECT_EQ(MultistatusWriter::encodeHref("\xE2\x82\xAC\x01"), "%E2%82%AC%01");
    // Quotes stay as they are, which is enough for text between tags but not inside an attribute.
    EXPECT_EQ(MultistatusWriter::escapeXmlText("a&b<c>d\"e'"), "a&amp;b&lt;c&gt;d\"e'");
}

// A missing header, passed as nullptr, does not count as depth zero. The comparison neither trims
// nor reads a number, so " 0" and "00" do not count either.
TEST(MultistatusWriter, DepthZeroOnlyForTheExactTextZero) {
    const std::string zero = "0", one = "1", infinity = "infinity", padded = " 0", other = "00";
    EXPECT_TRUE(MultistatusWriter::isDepthZero(&zero));
    EXPECT_FALSE(MultistatusWriter::isDepthZero(nullptr));
    for (const auto* value : {&one, &infinity, &padded, &other}) EXPECT_FALSE(MultistatusWriter::isDepthZero(value));
}

TEST(MultistatusWriter, ParentAndFolderPrefixesOfCleanPaths) {
    // The parent ends with the slash before the last component and is empty at the top level; a
    // slash at the end of the path does not count, so "a/b/" has the parent "a/". The folder
    // prefix gets one slash if none is there. A leading "./" is not part of the parent, but
    // doubled slashes are kept.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        // clean path, parent prefix, folder prefix
        {"Photos", "", "Photos/"}, {"Photos/", "", "Photos/"}, {"a/b/c.txt", "a/b/", "a/b/c.txt/"},
        {"a/b/", "a/", "a/b/"},    {"./x", "", "./x/"},        {"a//b", "a//", "a//b/"},
    };
    for (const auto& [path, parent, folder] : cases) {
        EXPECT_EQ(MultistatusWriter::parentPrefix(path), parent) << path;
        EXPECT_EQ(MultistatusWriter::folderPrefix(path), folder) << path;
    }
}

TEST(MultistatusWriter, LocateFindsFileBeforeFolderAndNothingElse) {
    // Two objects share the key a/b.txt, so the test can tell which of them was found.
    std::vector<ListedFile> files = {file("a/b.txt", 3, kOld), file("a/b.txt", 9, kOld), file("a/c", 1, kOld)};
    std::vector<std::string> folders = {"a/c/", "a/d/"};
    using Kind = MultistatusWriter::Target::Kind;

    auto found = MultistatusWriter::locate("a/b.txt", files, folders);
    ASSERT_EQ(found.kind, Kind::file);
    // The addresses are compared: the result points into the caller's vector and is valid as long
    // as that vector is neither changed nor destroyed.
    EXPECT_EQ(found.file, &files[0]);  // the first object with that exact key

    // "a/c" is both an object and a folder prefix: the object wins.
    EXPECT_EQ(MultistatusWriter::locate("a/c", files, folders).kind, Kind::file);

    // A folder is found with or without its final slash, and the prefix returned has it in both
    // cases.
    for (const char* path : {"a/d", "a/d/"}) {
        auto folder = MultistatusWriter::locate(path, files, folders);
        ASSERT_EQ(folder.kind, Kind::folder) << path;
        EXPECT_EQ(folder.folderPrefix, "a/d/");
    }
    // Names are compared with their case, so a/B.txt is missing. The slash in "a/b.txt/" asks for
    // a folder, and a file of that name does not answer it.
    for (const char* path : {"a/missing", "a/B.txt", "a/e/", "a/b.txt/"})
        EXPECT_EQ(MultistatusWriter::locate(path, files, folders).kind, Kind::missing) << path;
}

}  // namespace
}  // namespace velmora::webdav
