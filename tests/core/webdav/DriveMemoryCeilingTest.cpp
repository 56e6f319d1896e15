// A 1 GiB file goes into the drive, up to the bucket, and back out, while the process's peak
// resident memory stays bounded. Plain build only (the sanitizers' shadow memory would count).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>


#include "support/RawClient.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"
#include "support/TestEnvironment.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using test::peakResidentBytes;

TEST(DriveMemoryCeiling, OneGibibyteInAndOutStaysUnder100MiB) {
    auto& s3 = test::S3TestServer::instance();
    ASSERT_TRUE(s3.available()) << s3.startError();
    test::TestDrive testDrive(test::testBucketSettings(s3.createBucket("memory")));
    ASSERT_TRUE(testDrive.started());
    auto& drive = *testDrive.bridge;
    auto& cache = testDrive.cache;

    const std::uint64_t size = 1ull << 30;
    {
        test::RawClient client(drive.port());
        ASSERT_TRUE(client.send("PUT /Velmora/big.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                std::to_string(size) + "\r\n\r\n"));
        std::string piece(1 << 20, 'm');
        for (std::uint64_t sent = 0; sent < size; sent += piece.size()) ASSERT_TRUE(client.send(piece));
        EXPECT_EQ(test::parseResponse(client.readAll(120000)).statusLine, "HTTP/1.1 201 Created");
    }
    ASSERT_TRUE(drive.uploads()->waitUntilIdle(600s));
    cache->clearAll();

    test::RawClient client(drive.port());
    ASSERT_TRUE(client.send("GET /Velmora/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string head = client.readUntil("\r\n\r\n", 600000);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    std::uint64_t received = client.takeBuffered().size();
    std::vector<char> buffer(1 << 20);
    while (received < size) {
        pollfd p{client.fd(), POLLIN, 0};
        if (::poll(&p, 1, 120000) <= 0) break;
        ssize_t n = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received += static_cast<std::uint64_t>(n);
    }
    EXPECT_EQ(received, size);
    EXPECT_LT(peakResidentBytes(), 100ull << 20);
}

}  // namespace
}  // namespace velmora
