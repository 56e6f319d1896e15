// A passphrase that opens none of an encrypted bucket's files never writes: saves wait in the
// journal, the drive says why in one line, and the bucket stays as it was until a fitting
// passphrase is given. Against the signature-checking S3 test server, through a running drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "core/drive/KeyCheck.h"
#include "core/net/CurlHttpTransport.h"
#include "core/r2/R2Client.h"
#include "support/InterposingTransport.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"

namespace velmora {
namespace {

// The bucket's keys without the drive's safety net (what deletes and replacements keep under
// .velmora/): what the drive's files are.
std::vector<std::string> driveKeys(const std::string& bucket, std::string_view prefix = "") {
    auto keys = test::S3TestServer::instance().listKeys(bucket, prefix);
    std::erase_if(keys, [](const std::string& key) { return key.starts_with(".velmora/"); });
    return keys;
}

using namespace std::chrono_literals;

constexpr const char* kOtherDeviceKey = "the other computer's passphrase";
constexpr const char* kEarlierKey = "an earlier passphrase of this computer";

// Counts the upload attempts that begin, per key, through the queue's change observer: a worker
// announces an upload before it runs it, so every attempt is seen in flight. A second attempt of
// a save means its first one ended and the save was kept for another try; a save that leaves the
// journal instead (it was uploaded) ends the wait at once.
class AttemptWatch {
public:
    explicit AttemptWatch(bridge::DriveBridge& drive) : state_(std::make_shared<State>()) {
        std::weak_ptr<upload::UploadQueue> queue = drive.uploads();
        drive.setPendingObserver([state = state_, queue] {
            auto uploads = queue.lock();
            if (!uploads) return;
            std::lock_guard lock(state->mutex);
            std::set<std::string> now;
            for (const auto& upload : uploads->totals().uploading) now.insert(upload.key);
            for (const auto& key : now)
                if (!state->inFlight.contains(key)) ++state->begun[key];
            state->inFlight = std::move(now);
            for (const auto& [key, count] : state->begun)
                if (!uploads->pendingFor(key)) state->left.insert(key);
            state->changed.notify_all();
        });
    }
    std::size_t begun(const std::string& key) const {
        std::lock_guard lock(state_->mutex);
        return state_->begun[key];
    }
    // Whether `count` attempts of each key began; false as soon as one of them left the journal
    // (or after a bound that guards against a hang).
    bool waitFor(const std::vector<std::string>& keys, std::size_t count) {
        std::unique_lock lock(state_->mutex);
        auto reached = [&] {
            return std::ranges::all_of(keys, [&](const std::string& key) { return state_->begun[key] >= count; });
        };
        auto gone = [&] {
            return std::ranges::any_of(keys, [&](const std::string& key) { return state_->left.contains(key); });
        };
        state_->changed.wait_for(lock, 60s, [&] { return reached() || gone(); });
        return reached() && !gone();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> inFlight;
        std::map<std::string, std::size_t> begun;
        std::set<std::string> left;  // saves that left the journal
    };
    std::shared_ptr<State> state_;
};

class KeyCheckTest : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(s3().available()) << s3().startError(); }
    static test::S3TestServer& s3() { return test::S3TestServer::instance(); }
    static std::string status(const test::ParsedResponse& r) { return r.statusLine.substr(9); }

    // Settings of an encrypted drive of `bucket` with these passphrases.
    static r2::R2ClientSettings keys(const std::string& bucket, const std::string& current,
                                     std::vector<std::string> earlier = {}) {
        auto settings = test::testBucketSettings(bucket, true);
        settings.encryptionPassphrase = current;
        settings.previousEncryptionPassphrases = std::move(earlier);
        return settings;
    }
    std::unique_ptr<r2::R2Client> client(const std::string& bucket, const std::string& passphrase) const {
        return std::make_unique<r2::R2Client>(keys(bucket, passphrase), transport_);
    }
    // Stores `content` the way a computer with `passphrase` would (sealed with its key).
    void sealWith(const std::string& bucket, const std::string& passphrase, const std::string& key,
                  const std::string& content) {
        auto put = client(bucket, passphrase)
                       ->putObject(key, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                                   "text/plain");
        ASSERT_TRUE(put.ok()) << put.error().description;
    }
    // What `passphrase` reads of `key`, or the error in angle brackets.
    std::string readWith(const std::string& bucket, const std::string& passphrase, const std::string& key) const {
        auto got = client(bucket, passphrase)->getObject(key);
        if (!got.ok()) return "<" + got.error().description + ">";
        return {got->data.begin(), got->data.end()};
    }
    // Every object of the bucket, bytes and metadata, as s3rver holds it.
    std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>> snapshot(
        const std::string& bucket) {
        std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>> all;
        for (const auto& key : s3().listKeys(bucket))
            all[key] = {s3().getObject(bucket, key).value_or("<gone>"), s3().objectMetadata(bucket, key)};
        return all;
    }
    // Requests of the drive that would change the bucket.
    static std::size_t writes(const std::string& bucket) {
        return s3().countRequests(bucket, "PUT") + s3().countRequests(bucket, "POST") +
               s3().countRequests(bucket, "DELETE");
    }
    // Retries come quickly, so a test sees several attempts of a waiting save.
    static drive::DriveState::Options quickRetries() {
        drive::DriveState::Options options;
        options.queue.initialBackoff = 20ms;
        options.queue.maxBackoff = 200ms;
        return options;
    }

    std::shared_ptr<net::HttpTransport> transport_ = std::make_shared<net::CurlHttpTransport>();
};

enum class SealedBy { nobody, thisKey, otherDevice, earlierKey };

TEST_F(KeyCheckTest, APassphraseThatOpensNoneOfTheBucketsFilesNeverWritesAndItsSavesWait) {
    const struct {
        const char* what;
        std::vector<std::pair<std::string, SealedBy>> objects;  // what the bucket holds before the drive starts
        std::vector<std::string> earlier;                       // the drive's earlier passphrases
        bool refused;
    } rows[] = {
        {"an empty bucket", {}, {}, false},
        {"only files in the clear", {{"other.txt", SealedBy::nobody}, {"docs/a.txt", SealedBy::nobody}}, {}, false},
        {"files sealed with this key",
         {{"other.txt", SealedBy::thisKey}, {"docs/a.txt", SealedBy::thisKey}},
         {},
         false},
        {"files sealed only by another key, and one in the clear",
         {{"other.txt", SealedBy::otherDevice}, {"docs/a.txt", SealedBy::otherDevice},
          {"docs/b.txt", SealedBy::otherDevice}, {"notes/plain.txt", SealedBy::nobody}},
         {},
         true},
        {"another key's files and one of an earlier key this computer keeps",
         {{"other.txt", SealedBy::otherDevice}, {"docs/a.txt", SealedBy::earlierKey},
          {"docs/b.txt", SealedBy::otherDevice}},
         {kEarlierKey},
         false},
        {"another key's files, and a new key made on purpose whose earlier key opens none either",
         {{"other.txt", SealedBy::otherDevice}, {"docs/a.txt", SealedBy::otherDevice}},
         {kEarlierKey},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string bucket = s3().createBucket("keycheck");
        for (const auto& [key, sealer] : row.objects) {
            const std::string content = "the original of " + key;
            switch (sealer) {
                case SealedBy::nobody: ASSERT_TRUE(s3().putObject(bucket, key, content)); break;
                case SealedBy::thisKey: sealWith(bucket, test::kTestPassphrase, key, content); break;
                case SealedBy::otherDevice: sealWith(bucket, kOtherDeviceKey, key, content); break;
                case SealedBy::earlierKey: sealWith(bucket, kEarlierKey, key, content); break;
            }
        }
        const auto before = snapshot(bucket);
        s3().clearRequestLog(bucket);

        test::TestDrive drive(keys(bucket, test::kTestPassphrase, row.earlier), transport_, {}, quickRetries());
        ASSERT_TRUE(drive.started());
        AttemptWatch attempts(*drive.bridge);
        // A file manager lists the drive, then saves over a file it showed and makes a new one.
        ASSERT_EQ(status(drive.request("PROPFIND", "/Velmora/", {"Depth: 1"})), "207 Multi-Status");
        ASSERT_EQ(status(drive.request("PUT", "/Velmora/other.txt", {}, "edited here")), "201 Created");
        ASSERT_EQ(status(drive.request("PUT", "/Velmora/new.txt", {}, "made here")), "201 Created");

        if (!row.refused) {
            ASSERT_TRUE(drive.bridge->uploads()->waitUntilIdle(30s));
            EXPECT_FALSE(drive.bridge->report().keyRefused);
            EXPECT_EQ(readWith(bucket, test::kTestPassphrase, "other.txt"), "edited here");
            EXPECT_EQ(readWith(bucket, test::kTestPassphrase, "new.txt"), "made here");
            continue;
        }

        // Each save was tried, refused and kept for another try.
        EXPECT_TRUE(attempts.waitFor({"other.txt", "new.txt"}, 2));
        auto report = drive.bridge->report();
        EXPECT_TRUE(report.keyRefused);
        EXPECT_FALSE(report.offline);
        EXPECT_EQ(drive.bridge->pendingTotals().count, 2u);
        EXPECT_EQ(drive.request("GET", "/Velmora/other.txt").body, "edited here");  // the save, from the journal
        EXPECT_EQ(writes(bucket), 0u);
        EXPECT_EQ(snapshot(bucket), before);
        EXPECT_EQ(readWith(bucket, kOtherDeviceKey, "other.txt"), "the original of other.txt");

        // The right passphrase: the saves that waited go up, sealed with it.
        ASSERT_TRUE(drive.bridge->updateBucket(keys(bucket, kOtherDeviceKey)).ok());
        ASSERT_TRUE(drive.bridge->uploads()->waitUntilIdle(30s));
        EXPECT_FALSE(drive.bridge->report().keyRefused);
        EXPECT_EQ(readWith(bucket, kOtherDeviceKey, "other.txt"), "edited here");
        EXPECT_EQ(readWith(bucket, kOtherDeviceKey, "new.txt"), "made here");
        EXPECT_EQ(driveKeys(bucket).size(), before.size() + 1);  // no conflict copy
    }
}

// A bucket out of reach when the drive starts cannot be asked then: the saves wait as for any
// outage, and the first upload once it is back asks first and writes nothing with a wrong key.
TEST_F(KeyCheckTest, ABucketOutOfReachAtStartIsAskedBeforeTheFirstUpload) {
    const std::string bucket = s3().createBucket("keycheck-offline");
    sealWith(bucket, kOtherDeviceKey, "other.txt", "the original");
    const auto before = snapshot(bucket);
    s3().clearRequestLog(bucket);

    auto link = std::make_shared<test::InterposingTransport>(transport_);
    link->setDown(true);
    test::TestDrive drive(keys(bucket, test::kTestPassphrase), link, {}, quickRetries());
    ASSERT_TRUE(drive.started());
    AttemptWatch attempts(*drive.bridge);
    ASSERT_EQ(status(drive.request("PUT", "/Velmora/new.txt", {}, "saved offline")), "201 Created");
    ASSERT_TRUE(attempts.waitFor({"new.txt"}, 2));
    EXPECT_TRUE(drive.bridge->report().offline);
    EXPECT_FALSE(drive.bridge->report().keyRefused);

    link->setDown(false);
    // Attempts that begin from now on find the bucket; one of them has ended once the next began.
    const std::size_t seen = attempts.begun("new.txt");
    EXPECT_TRUE(attempts.waitFor({"new.txt"}, seen + 2));
    EXPECT_TRUE(drive.bridge->report().keyRefused);
    EXPECT_EQ(drive.bridge->pendingTotals().count, 1u);
    EXPECT_EQ(writes(bucket), 0u);
    EXPECT_EQ(snapshot(bucket), before);
}

}  // namespace
}  // namespace velmora
