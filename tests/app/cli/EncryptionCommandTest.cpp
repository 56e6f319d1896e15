// `velmora encryption status` and `velmora encryption reencrypt` against the S3 test server, with
// and without a running drive.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "core/util/Paths.h"
#include "support/S3TestServer.h"
#include "support/VelmoraProcess.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Replaces any earlier config.json with one that points at the test server. The bucket name goes
// into the JSON without escaping, so it must not contain quotes or backslashes. The secret key is
// not written here, it reaches the program through the environment. The stream is a temporary that
// closes at the end of the statement, so a command started afterwards reads the whole file.
void writeConfig(const std::string& bucket, bool encrypted) {
    auto dir = paths::configDirectory();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << R"({"accountId":"local","accessKeyId":"S3RVER","bucketName":")" << bucket
                                       << R"(","customEndpoint":")" << test::S3TestServer::instance().endpoint()
                                       << R"(","encryptionEnabled":)" << (encrypted ? "true" : "false") << "}";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Goes by the metadata the server holds for the object and does not decrypt the content.
bool sealed(const std::string& bucket, const std::string& key) {
    return test::S3TestServer::instance().objectMetadata(bucket, key)["x-amz-meta-encrypted"] == "aes-gcm-256";
}

class EncryptionCommand : public ::testing::Test {
protected:
    // The commands inherit both variables. They are set again for each test, so a test may unset
    // the passphrase without affecting the next one.
    void SetUp() override {
        ASSERT_TRUE(s3().available()) << s3().startError();
        ::setenv("VELMORA_SECRET_ACCESS_KEY", s3().secretAccessKey().c_str(), 1);
        ::setenv("VELMORA_ENCRYPTION_PASSPHRASE", "command line key", 1);
    }
    void TearDown() override {
        ::unsetenv("VELMORA_SECRET_ACCESS_KEY");
        ::unsetenv("VELMORA_ENCRYPTION_PASSPHRASE");
    }
    static test::S3TestServer& s3() { return test::S3TestServer::instance(); }
};

TEST_F(EncryptionCommand, RefusesInOneLineWithoutEncryptionOrAKey) {
    std::string bucket = s3().createBucket("refused");
    struct Case {
        bool encrypted;
        bool passphrase;
        const char* says;
    };
    // The case without a passphrase has to come last, because the loop unsets the variable and
    // does not set it again. The first case has a passphrase, so only the switched-off encryption
    // can cause its refusal.
    const Case cases[] = {{false, true, "encryption is off"}, {true, false, "encryption passphrase"}};
    for (const auto& c : cases) {
        writeConfig(bucket, c.encrypted);
        if (!c.passphrase) ::unsetenv("VELMORA_ENCRYPTION_PASSPHRASE");
        for (const char* command : {"status", "reencrypt"}) {
            SCOPED_TRACE(std::string(command) + " " + c.says);
            auto outcome = test::runVelmora({"encryption", command});
            EXPECT_EQ(outcome.exitCode, 1);
            EXPECT_TRUE(contains(outcome.err, c.says)) << outcome.err;
            // Exactly one line break: the user gets a single line of explanation.
            EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        }
    }
}

TEST_F(EncryptionCommand, CountsAndSealsTheBucketsFilesInTheForeground) {
    std::string bucket = s3().createBucket("foreground");
    ASSERT_TRUE(s3().putObject(bucket, "a.txt", "alpha"));
    // A key with a folder part checks that the walk goes below the top level of the bucket.
    ASSERT_TRUE(s3().putObject(bucket, "docs/b.txt", "beta"));
    writeConfig(bucket, true);

    auto before = test::runVelmora({"encryption", "status"});
    EXPECT_EQ(before.exitCode, 0) << before.err;
    // The same two files move from one count to the other: 0 and 2 before the run, 2 and 0 after
    // it.
    EXPECT_TRUE(contains(before.out, "Current key: 0\n")) << before.out;
    EXPECT_TRUE(contains(before.out, "Not encrypted: 2\n")) << before.out;

    auto run = test::runVelmora({"encryption", "reencrypt"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Done: 2 examined, 2 encrypted again")) << run.out;
    EXPECT_TRUE(sealed(bucket, "a.txt"));
    EXPECT_TRUE(sealed(bucket, "docs/b.txt"));

    auto after = test::runVelmora({"encryption", "status"});
    EXPECT_TRUE(contains(after.out, "Current key: 2\n")) << after.out;
    EXPECT_TRUE(contains(after.out, "Not encrypted: 0\n")) << after.out;

    // A second run finds both files under the current key and must leave them alone, so the
    // command can be repeated freely.
    auto again = test::runVelmora({"encryption", "reencrypt"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(contains(again.out, "Nothing to do")) << again.out;
}

TEST_F(EncryptionCommand, WithADriveRunningItFollowsTheDrivesWalk) {
    std::string bucket = s3().createBucket("following");
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s3().putObject(bucket, "f" + std::to_string(i) + ".txt", "content"));
    writeConfig(bucket, true);
    // Started after the configuration is written, so the drive and the command work on the same
    // bucket with the same key.
    test::ServeInBackground serve;
    ASSERT_NE(serve.port, 0);

    auto run = test::runVelmora({"encryption", "reencrypt"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "The running drive encrypts the files")) << run.out;
    // Checked without waiting: when the command returns with 0, all 20 files must already be
    // sealed, although the drive and not the command did the work.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(sealed(bucket, "f" + std::to_string(i) + ".txt")) << i;
}

}  // namespace
}  // namespace velmora
