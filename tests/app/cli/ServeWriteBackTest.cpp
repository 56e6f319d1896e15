// `velmora serve` killed while saves are pending or uploading: after a restart every saved file
// reaches the bucket with exactly its last content.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "core/util/Paths.h"
#include "support/RawClient.h"
#include "support/S3TestServer.h"
#include "support/VelmoraProcess.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

void writeConfig(const std::string& endpoint, const std::string& bucket) {
    auto dir = paths::configDirectory();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << R"({"accountId":"local","accessKeyId":"S3RVER","bucketName":")" << bucket
                                       << R"(","customEndpoint":")" << endpoint << R"(","encryptionEnabled":false})";
}

std::string put(std::uint16_t port, const std::string& key, const std::string& body) {
    return test::parseResponse(test::roundTrip(port, "PUT /Velmora/" + key + " HTTP/1.1\r\nHost: localhost\r\n"
                                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
        .statusLine;
}

// Waits until the bucket holds `expected` (key to content) or a minute passed.
bool bucketReaches(const std::string& bucket, const std::map<std::string, std::string>& expected) {
    auto& s3 = test::S3TestServer::instance();
    for (int i = 0; i < 600; ++i) {
        bool all = true;
        for (const auto& [key, content] : expected) {
            if (s3.getObject(bucket, key) != content) {
                all = false;
                break;
            }
        }
        if (all) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(ServeWriteBack, SavesSurviveAKillAndArriveAfterTheRestart) {
    auto& s3 = test::S3TestServer::instance();
    ASSERT_TRUE(s3.available()) << s3.startError();
    std::string bucket = s3.createBucket("killed");
    std::map<std::string, std::string> expected;

    // The bucket refuses this computer (a wrong secret): every save stays pending, then the
    // process dies. The saves belong to this bucket and wait for it.
    ::setenv("VELMORA_SECRET_ACCESS_KEY", "not the secret", 1);
    writeConfig(s3.endpoint(), bucket);
    {
        test::ServeInBackground serve;
        ASSERT_NE(serve.port, 0);
        for (int i = 0; i < 10; ++i) {
            std::string key = "offline/file-" + std::to_string(i) + ".txt";
            ASSERT_EQ(put(serve.port, key, "offline " + std::to_string(i)), "HTTP/1.1 201 Created");
            expected[key] = "offline " + std::to_string(i);
        }
        for (int i = 0; i < 10; ++i) ASSERT_EQ(put(serve.port, "same.txt", "version " + std::to_string(i)), "HTTP/1.1 201 Created");
        expected["same.txt"] = "version 9";
        serve.kill();
    }

    // Back online: killed again right after saving, while those uploads are in flight.
    ::setenv("VELMORA_SECRET_ACCESS_KEY", s3.secretAccessKey().c_str(), 1);
    {
        test::ServeInBackground serve;
        ASSERT_NE(serve.port, 0);
        std::string large(3 << 20, 'L');
        // A save needs its folder (a PUT into a missing one is "409 Conflict").
        ASSERT_EQ(test::parseResponse(test::roundTrip(serve.port, "MKCOL /Velmora/inflight/ HTTP/1.1\r\nHost: localhost\r\n\r\n"))
                      .statusLine,
                  "HTTP/1.1 201 Created");
        for (int i = 0; i < 5; ++i) {
            std::string key = "inflight/" + std::to_string(i) + ".bin";
            ASSERT_EQ(put(serve.port, key, large + std::to_string(i)), "HTTP/1.1 201 Created");
            expected[key] = large + std::to_string(i);
        }
        serve.kill();
    }

    test::ServeInBackground serve;
    ASSERT_NE(serve.port, 0);
    EXPECT_TRUE(bucketReaches(bucket, expected));
    ::unsetenv("VELMORA_SECRET_ACCESS_KEY");
}

}  // namespace
}  // namespace velmora
