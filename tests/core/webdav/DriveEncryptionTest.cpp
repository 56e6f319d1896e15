// What a running drive hands out and uploads when keys change: files it has no key for, files in
// the clear while encryption is on, a new key, encryption switched off, no passphrase at all.
// Against the signature-checking S3 test server, through a running drive.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/bridge/DriveBridge.h"
#include "core/crypto/CryptoManager.h"
#include "core/drive/Reencryption.h"
#include "core/net/CurlHttpTransport.h"
#include "core/r2/R2Client.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"
#include "support/TestEnvironment.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::ParsedResponse;

class DriveEncryptionTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(s3().available()) << s3().startError();
        bucket_ = s3().createBucket("encryption");
    }
    // A drive of its own (fresh cache and journal unless `root` is given).
    std::unique_ptr<test::TestDrive> drive(r2::R2ClientSettings settings, std::filesystem::path root = {}) {
        auto running = std::make_unique<test::TestDrive>(std::move(settings), transport_, std::move(root));
        EXPECT_TRUE(running->started());
        return running;
    }
    r2::R2ClientSettings keys(bool enabled, std::string current, std::vector<std::string> earlier = {}) {
        auto settings = test::testBucketSettings(bucket_);
        settings.encryptionEnabled = enabled;
        settings.encryptionPassphrase = std::move(current);
        settings.previousEncryptionPassphrases = std::move(earlier);
        return settings;
    }
    // Stores `content` the way another computer with `passphrase` would.
    void sealElsewhere(const std::string& key, const std::string& content, const std::string& passphrase) {
        r2::R2Client other(keys(true, passphrase), transport_);
        ASSERT_TRUE(other.putObject(key, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                                    "text/plain")
                        .ok());
    }
    static std::string status(const ParsedResponse& r) { return r.statusLine.substr(9); }
    static test::S3TestServer& s3() { return test::S3TestServer::instance(); }

    std::string bucket_;
    std::shared_ptr<net::HttpTransport> transport_ = std::make_shared<net::CurlHttpTransport>();
};

// Waits until the drive's background walk over the bucket has finished for its current key
// (bounded): its state file says so. Only a new start or a new key walks again.
void waitForQuiet(test::TestDrive& drive, const r2::R2ClientSettings& settings) {
    const auto stateFile = bridge::DriveBridge::reencryptionPaths(drive.root / "uploads", settings).stateFile;
    const auto fingerprint = crypto::CryptoManager(settings.encryptionPassphrase, settings.bucketName).fingerprint();
    for (int i = 0; i < 3000; ++i) {
        auto state = drive::Reencryptor::readState(stateFile);
        auto walk = drive.bridge->report().reencryption;
        if (state.complete && state.fingerprint == fingerprint && (!walk || !walk->running)) return;
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the drive kept sealing files";
}

TEST_F(DriveEncryptionTest, FilesWithoutAKeyOrInTheClearAreRefusedWithOneLineAndCounted) {
    auto sealing = drive(keys(true, test::kTestPassphrase));
    // Arriving after the drive sealed what the bucket held: another computer's key, and a file in
    // the clear that only the next walk would seal.
    waitForQuiet(*sealing, keys(true, test::kTestPassphrase));
    sealElsewhere("theirs.txt", "sealed by a stranger", "a stranger's passphrase");
    ASSERT_TRUE(s3().putObject(bucket_, "plain.txt", "in the clear"));
    ASSERT_EQ(status(sealing->request("PUT", "/Velmora/mine.txt", {}, "my own words")), "201 Created");
    ASSERT_TRUE(sealing->bridge->uploads()->waitUntilIdle(30s));

    const struct {
        const char* key;
        const char* status;
        const char* body;
    } rows[] = {
        {"mine.txt", "200 OK", "my own words"},
        {"theirs.txt", "403 Forbidden", "This file was encrypted with a key this computer does not have\n"},
        {"plain.txt", "403 Forbidden",
         "This file is stored unencrypted while encryption is on; it opens once it has been encrypted\n"},
    };
    for (int round = 0; round < 2; ++round) {  // asking twice counts once
        for (const auto& row : rows) {
            SCOPED_TRACE(row.key);
            auto answer = sealing->request("GET", std::string("/Velmora/") + row.key);
            EXPECT_EQ(status(answer), row.status);
            EXPECT_EQ(answer.body, row.body);
            // A HEAD answers as the GET does.
            EXPECT_EQ(status(sealing->request("HEAD", std::string("/Velmora/") + row.key)), row.status);
        }
    }
    auto report = sealing->bridge->report();
    EXPECT_EQ(report.filesWithoutKey, 1u);
    EXPECT_EQ(report.filesNotEncrypted, 1u);
    ASSERT_TRUE(report.lastProblem.has_value());
    EXPECT_EQ(report.lastProblem->find('\n'), std::string::npos);

    // Encryption switched off: sealed files still open with the key at hand (never ciphertext as
    // content), files in the clear are served as stored, and the stranger's file stays refused.
    auto plain = drive(keys(false, test::kTestPassphrase));
    EXPECT_EQ(plain->request("GET", "/Velmora/mine.txt").body, "my own words");
    EXPECT_EQ(plain->request("GET", "/Velmora/plain.txt").body, "in the clear");
    EXPECT_EQ(status(plain->request("GET", "/Velmora/theirs.txt")), "403 Forbidden");
}

// A sealed file damaged in the bucket (its tag no longer verifies) is refused, never handed out:
// the bytes that decrypt before the tag is checked look like the file and must not reach anyone.
TEST_F(DriveEncryptionTest, ASealedFileDamagedInTheBucketIsRefusedAndNoneOfItIsServed) {
    std::string content;
    for (int i = 0; content.size() < 300000; ++i) content += "line " + std::to_string(i) + " of the file\n";
    sealElsewhere("damaged.txt", content, test::kTestPassphrase);
    auto stored = s3().getObject(bucket_, "damaged.txt");
    ASSERT_TRUE(stored);
    std::string broken = *stored;
    broken.back() = static_cast<char>(broken.back() ^ 0x01);  // the tag's last byte
    std::map<std::string, std::string> metadata;
    for (const auto& [name, value] : s3().objectMetadata(bucket_, "damaged.txt"))
        metadata[name.substr(std::string("x-amz-meta-").size())] = value;
    ASSERT_TRUE(s3().putObject(bucket_, "damaged.txt", broken, metadata));

    auto reading = drive(keys(true, test::kTestPassphrase));
    for (int round = 0; round < 2; ++round) {  // the second from whatever the first left behind
        auto answer = reading->request("GET", "/Velmora/damaged.txt");
        EXPECT_EQ(status(answer), "403 Forbidden");
        EXPECT_EQ(answer.body.find("line 0 of the file"), std::string::npos);
        EXPECT_EQ(std::count(answer.body.begin(), answer.body.end(), '\n'), 1) << answer.body.substr(0, 200);
        EXPECT_EQ(status(reading->request("HEAD", "/Velmora/damaged.txt")), "403 Forbidden");
    }
    EXPECT_EQ(reading->bridge->report().filesWithoutKey, 1u);

    // Sealed too short to hold a tag: the HEAD knows without reading. Mended elsewhere: both open.
    ASSERT_TRUE(s3().putObject(bucket_, "short.txt", "tiny", metadata));
    EXPECT_EQ(status(reading->request("HEAD", "/Velmora/short.txt")), "403 Forbidden");
    sealElsewhere("damaged.txt", content, test::kTestPassphrase);
    EXPECT_EQ(reading->request("GET", "/Velmora/damaged.txt").body, content);
    EXPECT_EQ(status(reading->request("HEAD", "/Velmora/damaged.txt")), "200 OK");
}

// A new key on a running drive: earlier files stay readable with the earlier key, new saves are
// sealed with the new one.
TEST_F(DriveEncryptionTest, ANewKeyOnARunningDriveKeepsEarlierFilesReadable) {
    sealElsewhere("before.txt", "sealed with the first key", "first key");
    auto running = drive(keys(true, "first key"));
    ASSERT_TRUE(running->bridge->updateBucket(keys(true, "second key", {"first key"})).ok());
    running->cache->clearAll();  // read from the bucket, not from what the first key opened
    EXPECT_EQ(running->request("GET", "/Velmora/before.txt").body, "sealed with the first key");
    ASSERT_EQ(status(running->request("PUT", "/Velmora/after.txt", {}, "sealed with the second key")), "201 Created");
    ASSERT_TRUE(running->bridge->uploads()->waitUntilIdle(30s));
    EXPECT_EQ(s3().objectMetadata(bucket_, "after.txt")["x-amz-meta-key-fingerprint"],
              crypto::CryptoManager("second key", bucket_).fingerprint());
    EXPECT_EQ(running->bridge->report().filesWithoutKey, 0u);
}

// Encryption on and no passphrase: a save is kept, but nothing (least of all plaintext) reaches the
// bucket; with the passphrase back, the save goes up sealed.
TEST_F(DriveEncryptionTest, WithoutAPassphraseNothingIsUploadedAndTheSaveWaits) {
    auto root = test::makeTempDirectory("keyless");
    {
        auto keyless = drive(keys(true, ""), root);
        ASSERT_EQ(status(keyless->request("PUT", "/Velmora/waiting.txt", {}, "not yet")), "201 Created");
        EXPECT_FALSE(keyless->bridge->uploads()->waitUntilIdle(1500ms));
        EXPECT_TRUE(s3().listKeys(bucket_).empty());
    }
    auto keyed = drive(keys(true, test::kTestPassphrase), root);
    ASSERT_TRUE(keyed->bridge->uploads()->waitUntilIdle(30s));
    EXPECT_EQ(s3().objectMetadata(bucket_, "waiting.txt")["x-amz-meta-encrypted"], "aes-gcm-256");
    EXPECT_EQ(s3().getObject(bucket_, "waiting.txt")->find("not yet"), std::string::npos);
}

}  // namespace
}  // namespace velmora
