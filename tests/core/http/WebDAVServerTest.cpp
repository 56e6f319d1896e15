/*
 * Runs a real server on loopback sockets and checks both sides of a request: the bytes a raw
 * client gets back and the request the handler was given. The fixture starts a fresh server on a
 * free port for each of its tests and shares a recording handler with it. That handler works
 * outside the test's thread, so its record sits behind a mutex and is written before the answer
 * goes out; a test therefore reads the answer first and looks at the record afterwards. A table of
 * raw requests covers framing, and separate tests cover connection reuse, spooling, start and
 * stop.
 */
#include "core/http/WebDAVServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/util/FileIO.h"
#include "core/webdav/WebDAVDispatcher.h"
#include "support/RawClient.h"
#include "support/TestEnvironment.h"

namespace velmora::http {
namespace {

using test::roundTrip;
using test::parseResponse;
using test::RawClient;

// A copy of what the handler was given. The body is held as plain bytes because the request, and
// with it any spool file, is gone once the handler returns.
struct Seen {
    std::string method;
    std::string path;
    HeaderMap headers;
    std::string body;
    bool bodyComplete = true;
    bool spooled = false;
};

// Records each request and answers "200 OK" with a small body.
class RecordingDispatcher final : public RequestDispatcher {
public:
    void processRequest(HttpConnection& connection, HttpRequest request) override {
        // The empty braces stand for the body, which is filled in below. Whether it was spooled is
        // noted before the body is read.
        Seen seen{request.method, request.path, request.headers, {}, request.bodyComplete, request.body.isSpooled()};
        auto bytes = request.body.readAll();
        // A body that cannot be read is recorded as empty; the request still counts.
        if (bytes.ok()) seen.body.assign(bytes->begin(), bytes->end());
        {
            // The record is complete before anything is sent, so a test that has seen the answer
            // also sees the matching count and request. The lock ends with this block and is not
            // held while sending.
            std::lock_guard lock(mutex_);
            last_ = seen;
            ++count_;
        }
        // Announces 10 bytes and sends 2, which leaves the client unable to tell where a following
        // answer would begin.
        if (request.path == "/short") {
            // A streamed body that ends before its announced length.
            connection.beginResponse("200 OK", {}, 10);
            connection.sendBodyPiece(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ok"), 2));
            return;
        }
        // Both headers are there to be overruled: for "/a" the body is "ok/a", so the client must
        // see a length of 4 and not 99, and no keep-alive.
        connection.sendResponse("200 OK", {{"Connection", "keep-alive"}, {"content-length", "99"}}, "ok" + request.path);
    }
    // Hands out a copy, so the caller can inspect it without the lock while further requests
    // arrive. It is empty until a first request has been recorded, so dereference it only after an
    // answer.
    std::optional<Seen> last() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::optional<Seen> last_;
    int count_ = 0;
};

// GoogleTest builds a new fixture object for each test, so the request count starts at 0 and the
// spool folder is the test's own.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        WebDAVServer::Options options;
        spool_ = test::makeTempDirectory("spool");
        options.spoolDirectory = spool_;
        // Low enough for small test bodies to cross it: the 5000-byte body and the chunked one of
        // 2 x 2048 bytes are both larger.
        options.spoolThreshold = 1024;
        // The table sends this alias as "Velmora.Local:80", so it has to match regardless of case
        // and port.
        options.hostAliases = {"velmora.local"};
        // Port 0 lets the system pick a free port, which is why the real number is asked for only
        // after the start has succeeded.
        server_ = std::make_unique<WebDAVServer>(0, dispatcher_, options);
        ASSERT_TRUE(server_->start().ok());
        port_ = server_->boundPort();
    }

    // Shared with the server, so the test can still read the record while the server uses the
    // handler.
    std::shared_ptr<RecordingDispatcher> dispatcher_ = std::make_shared<RecordingDispatcher>();
    std::unique_ptr<WebDAVServer> server_;
    std::uint16_t port_ = 0;
    std::filesystem::path spool_;
};

// A body cut off by a crash leaves its spool file behind; the next server removes it.
TEST(ServerSpool, LeftoversOfAnEarlierRunGoAtStart) {
    auto spool = test::makeTempDirectory("spool-leftovers");
    std::filesystem::create_directories(spool / "nested");
    // One file lies directly in the folder and one a level deeper, so a sweep that looks at the
    // top level alone would fail. The 11 is the length of "half a body".
    for (const auto& leftover : {spool / "body-abc123", spool / "nested" / "body-def"}) {
        ASSERT_TRUE(fileio::writeFileAtomically(leftover, "half a body", 11).ok());
    }
    WebDAVServer::Options options;
    options.spoolDirectory = spool;
    WebDAVServer server(0, std::make_shared<RecordingDispatcher>(), options);
    ASSERT_TRUE(server.start().ok());
    // Empty means that the nested folder is gone too, not just the file in it. No request has been
    // sent yet, so the start alone did this.
    EXPECT_TRUE(std::filesystem::is_empty(spool));
    server.stop();
}

// A connection carries one request after another, also requests sent before the answer came; the
// framing headers are the server's own.
TEST_F(ServerTest, KeepsTheConnectionForTheNextRequest) {
    // The same client is used to the end of the test; reading the first answer must leave its
    // connection usable for the next send.
    RawClient client(port_);
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto first = parseResponse(client.readAll());
    EXPECT_EQ(first.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(first.headerCount("Connection"), 0);  // the handler's keep-alive is not passed on
    // Counted from the body "ok/a". Together with the check below this also shows that header
    // names are looked up here by exact spelling.
    EXPECT_EQ(first.header("Content-Length"), "4");
    EXPECT_EQ(first.headerCount("content-length"), 0);  // nor its second spelling of the length
    EXPECT_EQ(first.body, "ok/a");

    // Three at once, one with a body: answered in order on the same connection.
    ASSERT_TRUE(client.send("PUT /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /c HTTP/1.1\r\n\r\n"
                            "HEAD /d HTTP/1.1\r\n\r\n"));
    // The first two answers are recognised by their bodies. The answer to HEAD has no body to wait
    // for, so the end of its head is the mark.
    std::string raw = client.readUntil("ok/b");
    raw += client.readUntil("ok/c");
    raw += client.readUntil("\r\n\r\n");
    // One request from the first send and three from the second. The three bytes "xyz" are the
    // body of the PUT, and GET /c begins right behind them.
    EXPECT_EQ(dispatcher_->count(), 4) << raw;
    EXPECT_EQ(dispatcher_->last()->path, "/d");
    EXPECT_NE(raw.find("ok/b"), std::string::npos) << raw;
    EXPECT_LT(raw.find("ok/b"), raw.find("ok/c")) << raw;
    // A single open connection shows that all four requests travelled over this one.
    EXPECT_EQ(server_->counters().openConnections, 1u);
}

// When the connection cannot carry another request, the answer says so and the connection closes.
TEST_F(ServerTest, ClosesWhenTheRequestOrTheAnswerEndsTheConnection) {
    struct Case {
        const char* name;
        std::string request;
    };
    // In the second row "Close" counts in any case and wins over the keep-alive beside it. The
    // chunked body is complete and still ends the connection. The last row is refused because a
    // PUT must give a length or be chunked.
    const Case cases[] = {
        {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n"},
        {"the client asks to close", "GET /a HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n"},
        {"a chunked body", "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
        {"a body shorter than announced", "GET /short HTTP/1.1\r\n\r\n"},
        {"a refused request", "PUT /a HTTP/1.1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        // The second request goes out in the same send, so it is already waiting when the server
        // decides. An "ok/next" in the answer would prove that it was served.
        ASSERT_TRUE(client.send(c.request + "GET /next HTTP/1.1\r\n\r\n"));
        std::string raw = client.readAll();  // to the end: the server closes
        EXPECT_EQ(raw.find("ok/next"), std::string::npos) << raw;
        // The handler's short answer had its head sent before the missing bytes could be noticed,
        // so that head cannot announce the close.
        if (std::string(c.name) != "a body shorter than announced") {
            EXPECT_EQ(parseResponse(raw).header("Connection"), "close") << raw;
        }
        char probe = 0;
        // A result of 0 is the peer's orderly end of the stream. Another byte would give 1, and an
        // error or timeout -1, so this proves the close rather than mere silence.
        EXPECT_EQ(::recv(client.fd(), &probe, 1, 0), 0) << "closed";
    }
}

// One raw request and its outcome, chosen in this order: a set status means the server answers by
// itself, an empty method means it closes without a word, and anything else must reach the
// handler. Rows may leave out trailing fields; the body then counts as complete and no headers are
// compared.
struct FramingCase {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one
    bool halfClose;                   // the client finishes after sending
    // Expected outcome: either a dispatched request or a status line, or nothing at all.
    std::optional<std::string> status;  // answered by the server itself (e.g. 400)
    std::string method;
    std::string path;
    std::string body;
    // Names are written in lower case, as the handler receives them. These must be present; other
    // headers in the request are not reported.
    std::vector<std::pair<std::string, std::string>> headers;
    bool bodyComplete = true;
};

// Rows to know before changing the parser: "GET  /a" is split at each space, so the path is empty.
// The query is cut off before decoding, so "%3F" stays in the path as "?". Equal repeated lengths
// pass and differing ones are refused, while two Host lines are refused even when equal. A length
// of 2^63 is one more than a signed 64-bit number holds.
const std::vector<FramingCase>& framingCases() {
    // Chunk sizes are hexadecimal: "800" is 2048 bytes, and "6;ext=1" is the six bytes of " world"
    // with the extension ignored. A fixed-length body that breaks off is dropped silently, but a
    // broken chunked one still reaches the handler, marked incomplete: as the raw "5\r\nhel" when
    // not even the first chunk is whole, as the decoded "hello" when one is.
    static const std::vector<FramingCase> all = {
        {"head split over receives, also inside the terminator",
         {"GET /a HT", "TP/1.1\r\nHost: local", "host\r", "\n\r", "\n"}, false, std::nullopt, "GET", "/a", ""},
        {"method is upper-cased", {"propfind / HTTP/1.1\r\n\r\n"}, false, std::nullopt, "PROPFIND", "/", ""},
        {"request line with one word", {"GET\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
        {"two spaces give the empty path", {"GET  /a HTTP/1.1\r\n\r\n"}, false, std::nullopt, "GET", "", ""},
        {"head not UTF-8", {"GET /\xff HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
        {"percent-decoding", {"GET /Velmora/My%20File.txt HTTP/1.1\r\n\r\n"}, false, std::nullopt, "GET",
         "/Velmora/My File.txt", ""},
        {"malformed escape is kept", {"GET /a%zz HTTP/1.1\r\n\r\n"}, false, std::nullopt, "GET", "/a%zz", ""},
        {"escape that is not UTF-8 is kept", {"GET /a%ff HTTP/1.1\r\n\r\n"}, false, std::nullopt, "GET", "/a%ff", ""},
        {"header lines",
         {"GET / HTTP/1.1\r\nX-Pair: a:b:c\r\n:X-Lead: 1\r\nX-Empty:\r\nNoColon\r\nCONTENT-LENGTH:  0 \r\n"
          "Depth: 0\r\nDepth: 1\r\n\r\n"},
         false, std::nullopt, "GET", "/", "",
         {{"x-pair", "a:b:c"}, {"x-lead", "1"}, {"content-length", "0"}, {"depth", "1"}}},
        {"PUT without a length or chunking", {"PUT /a HTTP/1.1\r\n\r\nextra"}, false, "HTTP/1.1 411 Length Required"},
        {"other methods without a length have no body", {"PROPFIND /a HTTP/1.1\r\n\r\nextra"}, false,
         std::nullopt, "PROPFIND", "/a", ""},
        {"length that is not a number", {"PUT /a HTTP/1.1\r\nContent-Length: abc\r\n\r\n"}, false,
         "HTTP/1.1 400 Bad Request"},
        {"length with a sign", {"PUT /a HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc"}, false,
         "HTTP/1.1 400 Bad Request"},
        {"negative length", {"PUT /a HTTP/1.1\r\nContent-Length: -5\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
        {"empty length", {"PUT /a HTTP/1.1\r\nContent-Length:  \r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
        {"length of 2^63", {"PUT /a HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n"}, false,
         "HTTP/1.1 400 Bad Request"},
        {"length far over 2^64", {"PUT /a HTTP/1.1\r\nContent-Length: 123456789012345678901234\r\n\r\n"}, false,
         "HTTP/1.1 400 Bad Request"},
        {"two different lengths", {"PUT /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"}, false,
         "HTTP/1.1 400 Bad Request"},
        {"a list of different lengths", {"PUT /a HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabcd"}, false,
         "HTTP/1.1 400 Bad Request"},
        {"repeated equal lengths", {"PUT /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3, 3\r\n\r\nabc"},
         false, std::nullopt, "PUT", "/a", "abc"},
        {"longest length that reads", {"GET /a HTTP/1.1\r\nContent-Length: 0000000000000000000\r\n\r\n"}, false,
         std::nullopt, "GET", "/a", ""},
        {"bytes after the declared length are not the body",
         {"PUT /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789abcde"}, false, std::nullopt, "PUT", "/a",
         "0123456789"},
        {"bytes after the declared length, spread over receives",
         {"PUT /a HTTP/1.1\r\nContent-Length: 6\r\n\r\n012", "345GET / HT"}, false, std::nullopt,
         "PUT", "/a", "012345"},
        {"two Host lines, a foreign one first",
         {"GET / HTTP/1.1\r\nHost: evil.example\r\nHost: localhost\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
        {"two equal Host lines", {"GET / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n"}, false,
         "HTTP/1.1 400 Bad Request"},
        {"body over several receives", {"PUT /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123", "456", "789"}, false,
         std::nullopt, "PUT", "/a", "0123456789"},
        {"body shorter than declared, peer closes", {"PUT /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123"}, true,
         std::nullopt, "", "", ""},
        {"peer closes inside the head", {"GET /a HTTP/1.1\r\nHost: x"}, true, std::nullopt, "", "", ""},
        {"chunked wins over length",
         {"PUT /a HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n",
          "5\r\nhello\r\n6;ext=1\r\n world\r\n", "0\r\n\r\n"},
         false, std::nullopt, "PUT", "/a", "hello world"},
        {"a coding that is not decoded", {"PUT /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
         false, "HTTP/1.1 501 Not Implemented"},
        {"a coding that only contains the word", {"PUT /a HTTP/1.1\r\nTransfer-Encoding: notchunked\r\n\r\n"},
         false, "HTTP/1.1 501 Not Implemented"},
        {"chunked twice", {"PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"}, false,
         "HTTP/1.1 400 Bad Request"},
        {"chunked, peer closes inside the first chunk", {"PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
         true, std::nullopt, "PUT", "/a", "5\r\nhel", {}, false},
        {"chunked, peer closes before the last chunk",
         {"PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}, true, std::nullopt, "PUT", "/a",
         "hello", {}, false},
        {"chunked, malformed size line is answered at once",
         {"PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\nmore"}, false,
         "HTTP/1.1 400 Bad Request"},
        {"chunked, negative size", {"PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-3\r\nabc\r\n0\r\n\r\n"},
         false, "HTTP/1.1 400 Bad Request"},
        {"chunked, first size line not hexadecimal",
         {"PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "hello\r\n"}, false, "HTTP/1.1 400 Bad Request"},
        {"chunked body larger than the spool threshold",
         {"PUT /big HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "800\r\n" + std::string(2048, 'x') + "\r\n",
          "800\r\n" + std::string(2048, 'y') + "\r\n0\r\n\r\n"},
         false, std::nullopt, "PUT", "/big", std::string(2048, 'x') + std::string(2048, 'y')},
        {"the absolute form names the host", {"GET http://127.0.0.1:9876/Velmora/a%20b HTTP/1.1\r\nHost: x\r\n\r\n"},
         false, std::nullopt, "GET", "/Velmora/a b", "", {{"host", "127.0.0.1:9876"}}},
        {"the absolute form naming a foreign host", {"GET http://evil.example/Velmora/a HTTP/1.1\r\n\r\n"}, false,
         "HTTP/1.1 403 Forbidden"},
        {"the query is no part of the path", {"PUT /q.txt?x=1&y=%2F HTTP/1.1\r\nContent-Length: 1\r\n\r\nq"}, false,
         std::nullopt, "PUT", "/q.txt", "q"},
        {"an escaped question mark is", {"GET /what%3F.txt HTTP/1.1\r\n\r\n"}, false, std::nullopt, "GET",
         "/what?.txt", ""},
        {"allowed host with port", {"GET / HTTP/1.1\r\nHost: 127.0.0.1:9876\r\n\r\n"}, false, std::nullopt, "GET", "/"},
        {"host alias", {"GET / HTTP/1.1\r\nHost: Velmora.Local:80\r\n\r\n"}, false, std::nullopt, "GET", "/"},
        {"IPv6 loopback host", {"GET / HTTP/1.1\r\nHost: [::1]:9876\r\n\r\n"}, false, std::nullopt, "GET", "/"},
        {"foreign host is refused", {"GET / HTTP/1.1\r\nHost: evil.example:9876\r\n\r\n"}, false,
         "HTTP/1.1 403 Forbidden"},
        {"rebinding name that only starts like localhost", {"DELETE /a HTTP/1.1\r\nHost: localhost.evil.example\r\n\r\n"},
         false, "HTTP/1.1 403 Forbidden"},
    };
    return all;
}

TEST_F(ServerTest, FramesRequestsAsTabled) {
    for (const auto& c : framingCases()) {
        SCOPED_TRACE(c.name);
        // All rows share one server and one handler, so the count is compared with its value
        // before the row.
        int before = dispatcher_->count();
        RawClient client(port_);
        ASSERT_TRUE(client.connected());
        for (const auto& piece : c.pieces) {
            ASSERT_TRUE(client.send(piece));
            // The pause gives the server time to receive a piece before the next is sent, so that
            // splits inside the head, a line end or the body are really exercised.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Ends the sending direction while the client can still read. The server learns that no
        // more bytes will come, and the test can still see whether it answers.
        if (c.halfClose) client.finishSending();
        std::string raw = client.readAll();
        if (c.status) {
            auto response = parseResponse(raw);
            EXPECT_EQ(response.statusLine, *c.status);
            EXPECT_EQ(response.header("Content-Length"), "0");
            EXPECT_EQ(response.header("Connection"), "close");
            // A refusal must happen before the handler is involved; a request that changes
            // something would otherwise be carried out despite the error status.
            EXPECT_EQ(dispatcher_->count(), before);
            continue;
        }
        if (c.method.empty()) {
            EXPECT_EQ(raw, "");  // closed without an answer
            EXPECT_EQ(dispatcher_->count(), before);
            continue;
        }
        // Stops the test here if nothing was dispatched; the lines below would otherwise compare
        // the record of an earlier row.
        ASSERT_EQ(dispatcher_->count(), before + 1) << raw;
        auto seen = *dispatcher_->last();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.bodyComplete, c.bodyComplete);
        for (const auto& [name, value] : c.headers) {
            ASSERT_TRUE(seen.headers.count(name)) << name;
            EXPECT_EQ(seen.headers.at(name), value) << name;
        }
        // The row that lists several headers sends "X-Empty:" without a value, and such a header
        // is dropped rather than passed on as an empty string.
        if (!c.headers.empty()) {
            EXPECT_FALSE(seen.headers.count("x-empty"));
        }
    }
}

// The client holds back its three body bytes until it is invited, so the server has to send the
// interim answer before it waits for the body. The odd capital in "100-Continue" checks that case
// does not matter.
TEST_F(ServerTest, ExpectContinueIsAnsweredFirst) {
    RawClient client(port_);
    ASSERT_TRUE(client.send("PUT /a HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n"));
    EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send("abc"));
    auto response = parseResponse(client.readAll());
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(dispatcher_->last()->body, "abc");
}

TEST_F(ServerTest, ExpectContinueComesFirstEvenWithTheBodyAlreadyThere) {
    std::string raw = roundTrip(port_, "PUT /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
    // Finding the text at position 0 means that the answer starts with it: the interim answer is
    // first and the final one follows directly.
    EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << raw;
}

TEST_F(ServerTest, RefusedRequestIsNotInvitedToSendItsBody) {
    // The first round has an unreadable length and is refused with 400, the second has no length
    // at all and gets 411. The prefix "HTTP/1.1 4" checked below fits both.
    for (const char* lengthLine : {"Content-Length: abc\r\n", ""}) {
        std::string raw = roundTrip(port_, std::string("PUT /a HTTP/1.1\r\nExpect: 100-continue\r\n") + lengthLine + "\r\n");
        EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
        EXPECT_EQ(raw.rfind("HTTP/1.1 4", 0), 0u) << raw;
    }
}

TEST_F(ServerTest, OversizedHeadIsRefusedWith431) {
    // The head is complete, with its blank line at the end, so the refusal is about its size: the
    // one value alone takes 71680 bytes.
    std::string head = "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    auto response = parseResponse(roundTrip(port_, head));
    EXPECT_EQ(response.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(dispatcher_->count(), 0);
}

// With a threshold of 1024, a body of 5000 bytes has to go through a file, and the handler must
// still read it back unchanged.
TEST_F(ServerTest, SpoolsLargeFixedBodiesAndRemovesTheSpoolFile) {
    std::string body(5000, 'z');
    auto response = parseResponse(
        roundTrip(port_, "PUT /a HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
    auto seen = *dispatcher_->last();
    EXPECT_TRUE(seen.spooled);
    EXPECT_EQ(seen.body, body);
    // The folder belongs to this test alone, so being empty means that the file of this body was
    // removed.
    EXPECT_TRUE(std::filesystem::is_empty(spool_));
}

TEST_F(ServerTest, ListensOnIpv6LoopbackWhereAvailable) {
    // Uses the port number that was bound for IPv4, so both loopback addresses have to listen on
    // the same one.
    RawClient client(port_, "::1");
    if (!client.connected()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    client.send("OPTIONS / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parseResponse(client.readAll()).statusLine, "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, StopKeepsAnsweringRequestsAlreadyAccepted) {
    RawClient client(port_);
    // Sends two of the four announced bytes, so the request is still unfinished when the server is
    // stopped.
    ASSERT_TRUE(client.send("PUT /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"));
    // Give the server time to accept the connection (a connection still in the backlog would
    // be refused by the stop, which is not what this test is about).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_->stop();
    EXPECT_FALSE(server_->isRunning());
    // The rest arrives after the stop has returned. The accepted connection has to outlive the
    // listening socket and still deliver its answer.
    ASSERT_TRUE(client.send("cd"));
    EXPECT_EQ(parseResponse(client.readAll()).statusLine, "HTTP/1.1 200 OK");
    // The other half of the rule: a new client finds nobody listening on that port any more.
    RawClient late(port_);
    EXPECT_FALSE(late.connected());
}

TEST(WebDAVServerStart, FailsWhenThePortIsTaken) {
    auto dispatcher = std::make_shared<webdav::WebDAVDispatcher>();
    WebDAVServer first(0, dispatcher, {});
    ASSERT_TRUE(first.start().ok());
    // Takes the number the first server was given. The first must stay alive until the end of the
    // test, because it is what keeps the port occupied.
    WebDAVServer second(first.boundPort(), dispatcher, {});
    testing::internal::CaptureStdout();
    auto started = second.start();
    // Ends the capture before the first assertion, so a failure that leaves the test early cannot
    // leave standard output redirected.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().domain, "POSIX");
    EXPECT_EQ(started.error().code, EADDRINUSE);
    EXPECT_FALSE(second.isRunning());
    // Nothing in the log: the drive says it once, with the ways to choose another port.
    EXPECT_EQ(out, "");
    // Binding without the full start meets the same taken port and has to report it as well.
    EXPECT_FALSE(second.listen().ok());
}

TEST(WebDAVServerStart, WritesTheRunningLine) {
    WebDAVServer server(0, std::make_shared<webdav::WebDAVDispatcher>(), {});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start().ok());
    std::string out = testing::internal::GetCapturedStdout();
    // The server was created with port 0, so the line can name the right port only if it is
    // written after binding. The whole output is compared, which also rules out further lines.
    EXPECT_EQ(out, "Velmora WebDAV Server running on 127.0.0.1:" + std::to_string(server.boundPort()) + "\n");
    EXPECT_TRUE(server.isRunning());
}

}  // namespace
}  // namespace velmora::http
