/*
 * Checks how a request path becomes a bucket key, which keys can be stored, and what a dispatcher
 * without handlers answers. The path and key tests are plain tables. The dispatcher tests pass a
 * request and a RecordingConnection to processRequest, then read the recorded answer, so no socket
 * is needed.
 */
#include "core/webdav/WebDAVDispatcher.h"

#include <gtest/gtest.h>

#include "support/RecordingConnection.h"

namespace velmora::webdav {
namespace {

TEST(CleanRequestPath, Table) {
    struct Case {
        const char* path;
        CleanPath expected;
    };
    // The prefix is matched in any case but reported as "/Velmora", and as text, not as a whole
    // segment: "/VelmoraX/a" gives "X/a". Runs of slashes shrink to one. A "." or ".." segment is
    // left unresolved and sets the last member to false; "..." and "b.." are ordinary names.
    const Case cases[] = {
        {"/Velmora", {"", "/Velmora"}},
        {"/Velmora/", {"", "/Velmora"}},
        {"/", {"", ""}},
        {"", {"", ""}},
        {"/velmora/Docs/a.txt", {"Docs/a.txt", "/Velmora"}},
        {"/VELMORA/Docs/a.txt", {"Docs/a.txt", "/Velmora"}},
        {"/Docs/a.txt", {"Docs/a.txt", ""}},
        {"/Velmora//a", {"a", "/Velmora"}},
        {"/Velmora//a//b///", {"a/b/", "/Velmora"}},
        {"//Docs", {"Docs", ""}},
        {"/VelmoraX/a", {"X/a", "/Velmora"}},
        {"/Velmora/Photos/", {"Photos/", "/Velmora"}},
        {"/Velmora/a/../b", {"a/../b", "/Velmora", false}},
        {"/Velmora/./b", {"./b", "/Velmora", false}},
        {"/Velmora/..", {"..", "/Velmora", false}},
        {"/Velmora/a/.../b..", {"a/.../b..", "/Velmora"}},
        {"Velmora/a", {"Velmora/a", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanRequestPath(c.path), c.expected) << c.path;
}

TEST(StorableKey, NamesTheBucketCanTakeAndShowBack) {
    // The limit of 1024 counts the whole key, not each segment: 600 + 1 + 600 is too long. The NUL
    // case passes its length, because a plain literal would end at the NUL. "\xEF\xBF\xBE" is
    // well-formed UTF-8 for U+FFFE, which XML 1.0 forbids, while "\xC3\x28" is broken UTF-8.
    const std::pair<std::string, bool> cases[] = {
        {"Docs/report.pdf", true},
        {"a/b/", true},
        {std::string(1024, 'k'), true},
        {std::string(1025, 'k'), false},
        {std::string(600, 'k') + "/" + std::string(600, 'k'), false},
        {"ctl\x01/x", false},
        {std::string("nul\0", 4), false},
        {"x\xEF\xBF\xBE", false},
        {"\xC3\x28", false},
    };
    for (const auto& [key, storable] : cases) EXPECT_EQ(isStorableKey(key), storable) << key.substr(0, 40);
}

http::HttpRequest request(std::string method, std::string path) {
    http::HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
}

TEST(WebDAVDispatcher, OptionsAdvertisesTheMethods) {
    WebDAVDispatcher dispatcher;
    test::RecordingConnection connection;
    dispatcher.processRequest(connection, request("OPTIONS", "/"));
    EXPECT_EQ(connection.status, "200 OK");
    EXPECT_EQ(connection.headers, (http::ResponseHeaders{
                                      {"DAV", "1, 2"},
                                      {"MS-Author-Via", "DAV"},
                                      {"Allow", "OPTIONS, GET, HEAD, PROPFIND, PUT, DELETE, MKCOL, MOVE, COPY, PROPPATCH, LOCK, UNLOCK"},
                                  }));
    EXPECT_EQ(connection.body, "");
    // Exactly one answer may be sent for a request.
    EXPECT_EQ(connection.answers, 1);
}

TEST(WebDAVDispatcher, EverythingElseIsNotImplementedWithoutHandlers) {
    for (const char* method : {"GET", "HEAD", "PUT", "PROPFIND", "MKCOL", "DELETE", "MOVE", "COPY", "LOCK", "UNLOCK",
                               "PROPPATCH", "POST", "BREW"}) {
        // A new connection for each method keeps an earlier answer from passing as this one's.
        WebDAVDispatcher dispatcher;
        test::RecordingConnection connection;
        dispatcher.processRequest(connection, request(method, "/Velmora/a"));
        EXPECT_EQ(connection.status, "501 Not Implemented") << method;
        EXPECT_TRUE(connection.headers.empty());
        EXPECT_EQ(connection.body, "");
    }
}

}  // namespace
}  // namespace velmora::webdav
