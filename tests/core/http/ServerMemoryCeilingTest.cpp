/*
 * Streams one gibibyte of chunked upload over loopback into a running server and then checks the
 * peak resident memory. Client and server share the process, so the test must itself hold little
 * data at a time.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/http/WebDAVServer.h"
#include "support/RawClient.h"
#include "support/TestEnvironment.h"

namespace velmora::http {
namespace {

using test::peakResidentBytes;

// Counts the body without keeping it.
class CountingDispatcher final : public RequestDispatcher {
public:
    void processRequest(HttpConnection& connection, HttpRequest request) override {
        connection.sendResponse("200 OK", {}, std::to_string(request.body.size()) + (request.body.isSpooled() ? " spooled" : ""));
    }
};

TEST(ServerMemoryCeiling, OneGibibyteChunkedBodyStaysUnder64MiB) {
    WebDAVServer::Options options;
    options.spoolDirectory = test::makeTempDirectory("spool");
    WebDAVServer server(0, std::make_shared<CountingDispatcher>(), options);
    ASSERT_TRUE(server.start().ok());

    test::RawClient client(server.boundPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("PUT /Velmora/big.bin HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::size_t chunk = 1 << 20;
    // The size line is hexadecimal: 100000 is 1,048,576, the same as chunk, so the two must change
    // together. One piece is reused for all 1024 sends, which keeps the client's own share of the
    // memory near 1 MiB.
    std::string piece = "100000\r\n" + std::string(chunk, 'v') + "\r\n";
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(client.send(piece));
    ASSERT_TRUE(client.send("0\r\n\r\n"));
    auto response = test::parseResponse(client.readAll(120000));
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.body, std::to_string(1024ull * chunk) + " spooled");
    EXPECT_LT(peakResidentBytes(), 64ull << 20);
}

}  // namespace
}  // namespace velmora::http
