#include "core/webdav/FolderIndexPage.h"

#include <gtest/gtest.h>

#include <string>

#include "support/PiecewiseChecks.h"

namespace velmora::webdav {
namespace {

cache::ListedFile file(std::string key, std::int64_t size) {
    cache::ListedFile item;
    item.key = std::move(key);
    item.size = size;
    item.etag = "e";
    return item;
}

// Names from the bucket are someone else's text: every one is escaped in the page and encoded in
// its link, and a name with a colon still links to the folder's own entry, not to a scheme.
TEST(FolderIndexPage, NamesAreEscapedAndLinksStayInTheFolder) {
    cache::Listing listing;
    listing.folders = {"docs/<b>sub</b>/"};
    listing.files = {file("docs/a&b \"q\".txt", 5), file("docs/javascript:alert(1)", 7), file("docs/it's.txt", 0)};
    FolderIndexPage page("/Velmora/docs/<x>", "", "docs/", listing, false);
    const std::string text = page.text();

    EXPECT_TRUE(text.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(text.find("<title>Index of /Velmora/docs/&lt;x&gt;</title>"), std::string::npos);
    EXPECT_NE(text.find("<li><a href=\"./%3Cb%3Esub%3C/b%3E/\">&lt;b&gt;sub&lt;/b&gt;/</a></li>"), std::string::npos)
        << text;
    EXPECT_NE(text.find(">a&amp;b &quot;q&quot;.txt</a> 5 bytes</li>"), std::string::npos) << text;
    EXPECT_NE(text.find("<a href=\"./javascript:alert(1)\">"), std::string::npos) << text;
    EXPECT_NE(text.find(">it&#39;s.txt</a> 0 bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("<b>"), std::string::npos);
    EXPECT_EQ(text.find("<x>"), std::string::npos);
}

// Without a trailing slash in the request, links start with the folder's own name; an encrypted
// object's size is its content's, without the nonce and tag.
TEST(FolderIndexPage, LinkBaseAndContentSizes) {
    cache::Listing listing;
    listing.files = {file("photos/a.jpg", 128)};
    EXPECT_NE(FolderIndexPage("/Velmora/photos", "photos/", "photos/", listing, false).text().find(
                  "<a href=\"./photos/a.jpg\">a.jpg</a> 128 bytes"),
              std::string::npos);
    EXPECT_NE(FolderIndexPage("/Velmora/photos/", "", "photos/", listing, true).text().find(
                  "<a href=\"./a.jpg\">a.jpg</a> 100 bytes"),
              std::string::npos);
}

// A folder of many objects is measured and then written in pieces: the pieces make exactly the
// measured page, and a sink that refuses a piece ends the writing.
TEST(FolderIndexPage, WrittenInPiecesItIsTheMeasuredPage) {
    cache::Listing listing;
    for (int i = 0; i < 3000; ++i) listing.files.push_back(file("big/f" + std::to_string(i) + (i % 4 ? ".txt" : " <&>.bin"), i));
    listing.folders = {"big/a/", "big/b c/"};
    FolderIndexPage page("/Velmora/big/", "", "big/", listing, false);
    const std::string whole = page.text();
    EXPECT_TRUE(whole.ends_with("</ul>\n</body></html>\n"));
    testing::expectWrittenInPieces(page, whole, 8 * 1024);

    cache::Listing empty;
    FolderIndexPage none("/Velmora/", "", "", empty, false);
    EXPECT_EQ(none.length(), none.text().size());
    EXPECT_NE(none.text().find("<ul>\n</ul>"), std::string::npos);
}

}  // namespace
}  // namespace velmora::webdav
