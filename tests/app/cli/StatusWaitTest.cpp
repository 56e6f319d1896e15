// What `velmora status` tells of uploads, and `velmora status --wait`, against `velmora serve` on the
// S3 test server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "app/StatusFile.h"
#include "core/util/Paths.h"
#include "support/RawClient.h"
#include "support/S3TestServer.h"
#include "support/VelmoraProcess.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::runVelmora;

// `extra` is spliced in just before the closing brace, so it has to bring its own leading comma,
// as in `,"uploadRateLimit":250000`. An empty one leaves the JSON complete.
void writeConfig(const std::string& endpoint, const std::string& bucket, const std::string& extra = "") {
    auto dir = paths::configDirectory();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << R"({"accountId":"local","accessKeyId":"S3RVER","bucketName":")" << bucket
                                       << R"(","customEndpoint":")" << endpoint << R"(","encryptionEnabled":false)"
                                       << extra << "}";
}

// Content-Length comes from the body's size in bytes, so the server knows where the save ends.
// Only the status line is returned: it tells whether the drive accepted the save, not whether the
// bucket has it.
std::string put(std::uint16_t port, const std::string& key, const std::string& body) {
    return test::parseResponse(test::roundTrip(port, "PUT /Velmora/" + key +
                                                         " HTTP/1.1\r\nHost: localhost\r\n"
                                                         "Content-Length: " +
                                                         std::to_string(body.size()) + "\r\n\r\n" + body))
        .statusLine;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Polls `velmora status` (at most 10 s) until its output holds `line`; the last output.
std::string statusShowing(const std::string& line) {
    std::string out;
    for (int i = 0; i < 100; ++i) {
        out = runVelmora({"status"}).out;
        if (contains(out, line)) break;
        std::this_thread::sleep_for(100ms);
    }
    return out;
}

class StatusWait : public ::testing::Test {
protected:
    // The variable belongs to the whole test process and is passed on to the programs it starts.
    // Clearing it here also covers a test that an ASSERT ended early.
    void TearDown() override { ::unsetenv("VELMORA_SECRET_ACCESS_KEY"); }
    test::S3TestServer& s3 = test::S3TestServer::instance();
};

TEST_F(StatusWait, WaitsForTheJournalAndNamesWhatHoldsItBack) {
    ASSERT_TRUE(s3.available()) << s3.startError();
    const std::string bucket = s3.createBucket("wait");
    writeConfig(s3.endpoint(), bucket);
    EXPECT_EQ(runVelmora({"status", "--wait", "--timeout", "5"}).exitCode, 3);  // no drive runs

    // A wrong secret: the save stays journaled, and status says why and what to do.
    ::setenv("VELMORA_SECRET_ACCESS_KEY", "not the secret", 1);
    {
        // The secret has to be in the environment before this line, since the child gets its copy
        // when it starts. The block ends this instance before the next one starts with the right
        // secret.
        test::ServeInBackground serve;
        ASSERT_NE(serve.port, 0);
        ASSERT_EQ(put(serve.port, "kept.txt", "kept content"), "HTTP/1.1 201 Created");
        const std::string cause =
            "Last error: The secret access key is wrong (SignatureDoesNotMatch): check it with velmora config set "
            "secretAccessKey\n";
        // The cause appears only after an upload was tried and refused, so this has to poll. The
        // checks below read the same output and therefore describe one moment.
        std::string out = statusShowing(cause);
        EXPECT_TRUE(contains(out, cause)) << out;
        // "kept content" is 4 + 1 + 7 = 12 bytes.
        EXPECT_TRUE(contains(out, "Pending uploads: 1 (12 bytes)\n")) << out;
        EXPECT_TRUE(contains(out, "Activity: Uploading 1 file \u2014 ")) << out;
        // S3 answers errors with an XML document whose root is <Error>; the user should see the
        // sentence made from it, not the raw body.
        EXPECT_FALSE(contains(out, "<Error>")) << out;
        // The save cannot leave with this secret, so the second runs out with the journal still
        // holding it: exit code 1, against 3 above where no drive ran. The reason goes to the
        // error stream.
        auto waited = runVelmora({"status", "--wait", "--timeout", "1"});
        EXPECT_EQ(waited.exitCode, 1) << waited.out << waited.err;
        EXPECT_TRUE(contains(waited.err, "SignatureDoesNotMatch")) << waited.err;
    }

    // The right secret: the kept save goes up, and the wait ends with the journal empty.
    ::setenv("VELMORA_SECRET_ACCESS_KEY", s3.secretAccessKey().c_str(), 1);
    test::ServeInBackground serve;
    ASSERT_NE(serve.port, 0);
    // Nothing is saved again here: the content can only come from what the first instance left in
    // its journal.
    auto waited = runVelmora({"status", "--wait", "--timeout", "15"});
    EXPECT_EQ(waited.exitCode, 0) << waited.out << waited.err;
    EXPECT_TRUE(contains(waited.out, "All changes saved to the bucket\n")) << waited.out;
    EXPECT_EQ(s3.getObject(bucket, "kept.txt"), "kept content");
    auto status = runVelmora({"status"});
    EXPECT_TRUE(contains(status.out, "Last error: none\n")) << status.out;
}

TEST_F(StatusWait, StatusShowsAnUploadInFlightWithTheBytesItSent) {
    ASSERT_TRUE(s3.available()) << s3.startError();
    const std::string bucket = s3.createBucket("progress");
    // Slow enough to be seen in flight: 1 MB at 250 KB/s.
    writeConfig(s3.endpoint(), bucket, R"(,"uploadSpeed":"limited","uploadRateLimit":250000)");
    ::setenv("VELMORA_SECRET_ACCESS_KEY", s3.secretAccessKey().c_str(), 1);
    test::ServeInBackground serve;
    ASSERT_NE(serve.port, 0);
    const std::string content(1'000'000, 'p');
    ASSERT_EQ(test::parseResponse(
                  test::roundTrip(serve.port, "MKCOL /Velmora/folder HTTP/1.1\r\nHost: localhost\r\n\r\n"))
                  .statusLine,
              "HTTP/1.1 201 Created");
    ASSERT_EQ(put(serve.port, "folder/big.bin", content), "HTTP/1.1 201 Created");

    // Only a halfway state counts: some bytes sent, but not all. At 250,000 bytes per second the
    // 1,000,000 bytes take about 4 s, so polling every 25 ms has many chances to catch it. With
    // one file uploading, the total of sent bytes must equal that file's own.
    bool seen = false;
    for (int i = 0; i < 1200 && !seen; ++i) {  // at most 30 s: a loaded machine starts late
        auto status = app::StatusFile::read(app::StatusFile::defaultPath());
        if (status.ok() && status->pendingUploads.uploading.size() == 1) {
            const auto& upload = status->pendingUploads.uploading.front();
            seen = upload.key == "folder/big.bin" && upload.bytesTotal == content.size() && upload.bytesDone > 0 &&
                   upload.bytesDone < upload.bytesTotal && status->pendingUploads.bytesDone == upload.bytesDone;
        }
        if (!seen) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(seen);
    auto out = runVelmora({"status"}).out;
    // The upload may finish between the poll and this command, and then its line is gone. The
    // finished object in the bucket is accepted instead.
    EXPECT_TRUE(contains(out, "  big.bin \u2014 ") || s3.getObject(bucket, "folder/big.bin") == content) << out;

    auto waited = runVelmora({"status", "--wait", "--timeout", "15"});
    EXPECT_EQ(waited.exitCode, 0) << waited.out << waited.err;
    EXPECT_EQ(s3.getObject(bucket, "folder/big.bin"), content);
}

}  // namespace
}  // namespace velmora
