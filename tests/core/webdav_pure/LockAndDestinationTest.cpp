/*
 * Checks the lock answer's token and XML body, and how a Destination value is turned into a bucket
 * key. Each test calls the functions directly with literal input, so no server or connection takes
 * part.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/webdav/DestinationHeader.h"
#include "core/webdav/LockAnswer.h"

namespace velmora::webdav {
namespace {

TEST(LockAnswer, TokensAreFreshUpperCaseUuids) {
    std::string a = makeLockToken();
    std::string b = makeLockToken();
    EXPECT_NE(a, b);
    // The fixed 4 and the [89AB] are the version and variant digits of a random UUID. Lower-case
    // hex digits would fail the match.
    std::regex form("urn:uuid:[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
}

TEST(LockAnswer, DiscoveryNamesScopeDepthOwnerTimeoutTokenAndRoot) {
    LockTable::Lock lock{"urn:uuid:T", "a b/c", true, false, "<ns0:href xmlns:ns0=\"DAV:\">me</ns0:href>",
                         std::chrono::seconds(90), {}};
    // The owner is already XML and goes in unescaped, while the root path arrives plain and is
    // percent-encoded.
    std::string body = lockDiscoveryBody(lock, "/Velmora/a b/c");
    for (const char* part : {"<D:lockscope><D:shared/></D:lockscope>", "<D:depth>0</D:depth>",
                             "<D:owner><ns0:href xmlns:ns0=\"DAV:\">me</ns0:href></D:owner>",
                             "<D:timeout>Second-90</D:timeout>", "<D:locktoken><D:href>urn:uuid:T</D:href></D:locktoken>",
                             "<D:lockroot><D:href>/Velmora/a%20b/c</D:href></D:lockroot>"})
        EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
}

TEST(DestinationKey, Table) {
    struct Case {
        const char* value;
        std::optional<std::string> key;
    };
    // The host is not compared. The query is cut off before the single decoding pass: "%3F" stays
    // in the key as "?", and "%2525" becomes "%25", not "%". A URL without a path gives the empty
    // key, which differs from the nullopt of a value that cannot be used.
    const Case cases[] = {
        {"http://localhost:9876/Velmora/b.txt", "b.txt"},
        {"https://elsewhere.example/Velmora/b.txt", "b.txt"},
        {"/velmora/Docs/b.txt", "Docs/b.txt"},
        {"/Velmora/My%20File.txt", "My File.txt"},
        {"/Velmora/50%2525.txt", "50%25.txt"},
        {"/Velmora/Photos/", "Photos/"},
        {"/Docs/b.txt", "Docs/b.txt"},
        {"http://localhost:9876/Velmora/a%3Fb?query#frag", "a?b"},
        {"http://localhost:9876", ""},
        {"b.txt", std::nullopt},
        {"/Velmora/a b.txt", std::nullopt},
        {"/Velmora/%zz", std::nullopt},
        {"://x/a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(destinationKey(c.value), c.key) << c.value;
}

}  // namespace
}  // namespace velmora::webdav
