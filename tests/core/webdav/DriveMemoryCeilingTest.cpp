// A 1 GiB file goes into the drive, up to the bucket, and back out, while the process's peak
// resident memory stays bounded. Plain build only (the sanitizers' shadow memory would count).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "support/RawClient.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"
#include "support/TestEnvironment.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using test::peakResidentBytes;

// Client and drive share this process, so the ceiling covers both. That is why the test never
// holds the whole body: it sends one 1 MiB piece over and over, and on the way back only counts
// bytes, without comparing them.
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
        // The declared length must be met exactly: 1,073,741,824 bytes in pieces of 1,048,576 make
        // 1024 sends with nothing left over. A piece size that does not divide the total would
        // send too much.
        for (std::uint64_t sent = 0; sent < size; sent += piece.size()) ASSERT_TRUE(client.send(piece));
        EXPECT_EQ(test::parseResponse(client.readAll(120000)).statusLine, "HTTP/1.1 201 Created");
    }
    // The order matters: once the upload is done the bucket holds the file, and with the cache
    // then emptied the GET below has to fetch it from there.
    ASSERT_TRUE(drive.uploads()->waitUntilIdle(600s));
    cache->clearAll();

    test::RawClient client(drive.port());
    ASSERT_TRUE(client.send("GET /Velmora/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string head = client.readUntil("\r\n\r\n", 600000);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    // Reading up to the blank line may already have taken in the start of the body; those bytes
    // count too, or the total would come out short.
    std::uint64_t received = client.takeBuffered().size();
    std::vector<char> buffer(1 << 20);
    // Ends on the byte count, since the request does not ask for the connection to be closed. A
    // timeout, error or early close leaves the loop as well, and the shortfall then fails the size
    // check.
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

// A folder whose properties are near their bound, listed with every property by many clients at
// once: the answers are large, and what they took is given back once they are sent.
TEST(DriveMemoryCeiling, LargePropertiesListedManyTimesGiveTheirMemoryBack) {
    auto& s3 = test::S3TestServer::instance();
    ASSERT_TRUE(s3.available()) << s3.startError();
    test::TestDrive testDrive(test::testBucketSettings(s3.createBucket("propmemory")));
    ASSERT_TRUE(testDrive.started());
    const auto port = testDrive.bridge->port();

    auto answer = test::parseResponse(
        test::roundTrip(port, "PUT /Velmora/notes.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nnotes"));
    ASSERT_EQ(answer.statusLine, "HTTP/1.1 201 Created");
    const std::string body = "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
                             "<Z:note>" + std::string(900'000, 'n') + "</Z:note></D:prop></D:set></D:propertyupdate>";
    answer = test::parseResponse(test::roundTrip(port, "PROPPATCH /Velmora/notes.txt HTTP/1.1\r\nHost: localhost\r\n"
                                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_EQ(answer.statusLine, "HTTP/1.1 207 Multi-Status") << answer.body.substr(0, 300);

    // Each client reads its answer through a small buffer, so what this process holds is the drive's.
    auto listAll = [&] {
        test::RawClient client(port);
        // Closing the connection marks the end of the answer, so the loop below can read until
        // recv returns 0 without parsing a length.
        ASSERT_TRUE(client.send("PROPFIND /Velmora/ HTTP/1.1\r\nHost: localhost\r\nDepth: 1\r\nConnection: close\r\n\r\n"));
        std::uint64_t received = 0;
        char buffer[16384];
        for (;;) {
            pollfd p{client.fd(), POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) break;
            ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received += static_cast<std::uint64_t>(n);
        }
        // More than the note's own 900,000 characters, so a short error answer cannot pass for a
        // listing.
        EXPECT_GT(received, 900'000u);
    };
    // One listing ahead of the baseline, so that what a first listing sets up for good is not
    // counted as growth.
    listAll();
    const std::uint64_t before = test::residentBytes();
    for (int round = 0; round < 3; ++round) {
        // Three rounds of 16 make 48 answers, over 43 million bytes together; keeping them all
        // would far exceed the 16 MiB (16,777,216 bytes) of growth allowed below.
        std::vector<std::thread> clients;
        for (int i = 0; i < 16; ++i) clients.emplace_back(listAll);
        for (auto& client : clients) client.join();
    }
    listAll();
    const std::uint64_t after = test::residentBytes();
    EXPECT_LT(after, before + (16ull << 20)) << "before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

}  // namespace
}  // namespace velmora
