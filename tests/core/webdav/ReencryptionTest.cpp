/*
 * Runs the walk that seals a bucket's existing objects with the current encryption key, and checks
 * its counters as well as the bytes and headers it leaves behind. A bucket test seeds objects
 * under one set of keys, lets a Reencryptor built for another set go over them, then reads them
 * back with a client that knows the current key alone. Walks built in the same test share one
 * state file and one work directory, which is how a second walk picks up where the first stopped.
 * Clients take the transport at creation, so a test that intercepts requests must replace
 * transport_ before it builds the walk.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/crypto/CryptoManager.h"
#include "core/crypto/Sha256.h"
#include "core/drive/DriveState.h"
#include "core/drive/Reencryption.h"
#include "core/net/CurlHttpTransport.h"
#include "core/r2/R2Client.h"
#include "core/util/FileIO.h"
#include "support/InterposingTransport.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"
#include "support/TestEnvironment.h"

namespace velmora::drive {
namespace {

using test::S3TestServer;

// `current` seals new uploads; `earlier` holds passphrases that may still be needed to open old
// objects. {true, "second key", {"first key"}} opens what "first key" sealed and writes with
// "second key".
struct Keys {
    bool encrypted = true;
    std::string current;
    std::vector<std::string> earlier;
};

// googletest builds a new fixture for each test, so the limits and the transport start from their
// defaults each time, while the server is one instance shared by them all.
class Reencryption : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server().available()) << server().startError();
        bucket_ = server().createBucket("reencrypt");
        dir_ = test::makeTempDirectory("reencrypt");
        // Bodies above 1000 bytes go in parts, so the multipart path is walked with small files.
        limits_.multipartThreshold = 1000;
        // Lowered together with the threshold: the 3000 byte bodies used below are above both.
        limits_.minimumPartSize = 1000;
    }
    static S3TestServer& server() { return S3TestServer::instance(); }

    // Reads transport_ and limits_ at the moment of the call, so a test that changes either must
    // do it before asking for the client that should use it.
    std::shared_ptr<const r2::R2Client> client(const Keys& keys) const {
        r2::R2ClientSettings s;
        s.endpointUrl = server().endpoint();
        s.accessKeyId = server().accessKeyId();
        s.secretAccessKey = server().secretAccessKey();
        s.bucketName = bucket_;
        s.encryptionEnabled = keys.encrypted;
        s.encryptionPassphrase = keys.current;
        s.previousEncryptionPassphrases = keys.earlier;
        return std::make_shared<r2::R2Client>(s, transport_, util::Clock::system(), limits_);
    }
    // Each call makes its own client and slot but names the same state.json and work directory. A
    // second Reencryptor therefore goes on from what the first one recorded, as it would after a
    // restart.
    std::unique_ptr<Reencryptor> reencryptor(const Keys& keys, Reencryptor::Hooks hooks = {}) const {
        return std::make_unique<Reencryptor>(std::make_shared<r2::R2ClientSlot>(client(keys)), dir_ / "state.json",
                                             dir_ / "work", std::move(hooks));
    }

    // Uploads `content` under `key` through `uploader` (in the clear, or sealed with its key).
    void put(const r2::R2Client& uploader, const std::string& key, const std::string& content,
             const std::string& type = "application/octet-stream", const r2::UserMetadata& metadata = {}) {
        // One scratch file serves every upload and is overwritten by the next, so calls must
        // follow one another and not run in parallel.
        auto file = dir_ / "upload";
        // A failing ASSERT returns from this helper only; the calling test carries on, with the
        // failure recorded.
        ASSERT_TRUE(fileio::writeFileAtomically(file, content.data(), content.size()).ok());
        auto put = uploader.putObjectFromFile(key, file, type, {}, metadata);
        ASSERT_TRUE(put.ok()) << key << ": " << put.error().description;
    }

    std::string read(const r2::R2Client& reader, const std::string& key) {
        auto got = reader.getObjectToFile(key, dir_ / "read");
        // The error comes back as text in angle brackets, so a failed download shows its reason in
        // the caller's EXPECT_EQ instead of needing a check there.
        if (!got.ok()) return "<" + got.error().description + ">";
        auto bytes = fileio::readFile(dir_ / "read");
        return {bytes->begin(), bytes->end()};
    }

    // Every object of `contents` is sealed with `keys.current`, opens with that key alone and still
    // holds its content.
    void expectSealedWithCurrentKey(const Keys& keys, const std::map<std::string, std::string>& contents) {
        // The earlier keys are left out on purpose. With them, an object the walk had missed could
        // still be opened and the content check would pass.
        auto onlyCurrent = client(Keys{true, keys.current, {}});
        const std::string fingerprint = onlyCurrent->currentKeyFingerprint();
        for (const auto& [key, content] : contents) {
            SCOPED_TRACE(key);
            auto head = onlyCurrent->headObject(key);
            // A failure here leaves the loop, so the keys after this one are not checked.
            ASSERT_TRUE(head.ok()) << head.error().description;
            EXPECT_TRUE(head->encryptedMarker);
            EXPECT_EQ(head->keyFingerprint, fingerprint);
            EXPECT_EQ(read(*onlyCurrent, key), content);
        }
    }

    std::string bucket_;
    std::filesystem::path dir_;
    r2::R2TransferLimits limits_;
    // Tests wrap this in an InterposingTransport to record requests, delay them or answer them;
    // the wrapper passes the rest on to the curl transport.
    std::shared_ptr<net::HttpTransport> transport_ = std::make_shared<net::CurlHttpTransport>();
};

const Keys kPlain{false, "", {}};

TEST_F(Reencryption, FilesStoredInTheClearAreSealedWithTheirContentTypeAndMetadataKept) {
    auto plain = client(kPlain);
    // An empty body, one of 5003 bytes that passes the 1000 byte threshold, and keys one and two
    // folders deep.
    const std::map<std::string, std::string> contents = {
        {"empty.txt", ""},
        {"big.bin", std::string(5000, 'x') + "end"},  // in parts
        {"notes/doc.md", "# notes"},
        {"notes/deeper/a.txt", "a"},
    };
    for (const auto& [key, content] : contents) put(*plain, key, content);
    // Replaces the copy uploaded by the loop with the same bytes under another type and with
    // metadata. It has to come before the etags are taken, or `before` would name a version that
    // is gone.
    put(*plain, "notes/doc.md", contents.at("notes/doc.md"), "text/markdown", {{"mtime", "1700000000"}});
    ASSERT_TRUE(plain->createDirectory("notes/").ok());
    std::map<std::string, std::string> before;
    for (const auto& [key, content] : contents) before[key] = plain->headObject(key)->etag;

    const Keys keys{true, "first key", {}};
    std::mutex mutex;
    std::vector<std::tuple<std::string, std::string, std::string>> rewrites;
    Reencryptor::Hooks hooks;
    hooks.rewritten = [&](const std::string& key, const std::string& from, const std::string& to) {
        // The walk's workers may report rewrites at the same time, so the vector is filled under a
        // lock. It is read without one further down, after runOnce has returned.
        std::lock_guard lock(mutex);
        rewrites.emplace_back(key, from, to);
    };
    auto walk = reencryptor(keys, hooks);
    EXPECT_TRUE(walk->isNeeded());
    std::atomic<bool> cancel{false};
    Status walked = walk->runOnce(cancel);
    ASSERT_TRUE(walked.ok()) << walked.error().description;

    auto progress = walk->progress();
    EXPECT_TRUE(progress.complete);
    EXPECT_FALSE(progress.running);
    // The bucket holds five keys, but the total is four: the folder marker "notes/" is not
    // counted.
    EXPECT_EQ(progress.total, contents.size());
    EXPECT_EQ(progress.examined, contents.size());
    EXPECT_EQ(progress.rewritten, contents.size());
    EXPECT_EQ(progress.failed, 0u);
    // The same walk asked for work before the run; finishing it is what turns the answer round.
    EXPECT_FALSE(walk->isNeeded());
    expectSealedWithCurrentKey(keys, contents);

    // The folder marker is left as it is.
    EXPECT_EQ(server().getObject(bucket_, "notes/"), "");
    EXPECT_EQ(server().objectMetadata(bucket_, "notes/").count("x-amz-meta-encrypted"), 0u);

    auto doc = client(keys)->headObject("notes/doc.md");
    EXPECT_EQ(doc->contentType, "text/markdown");
    auto metadata = server().objectMetadata(bucket_, "notes/doc.md");
    EXPECT_EQ(metadata["x-amz-meta-mtime"], "1700000000");

    // Every rewrite names the version it replaced and the one it made.
    ASSERT_EQ(rewrites.size(), contents.size());
    for (const auto& [key, from, to] : rewrites) {
        SCOPED_TRACE(key);
        EXPECT_EQ(from, before[key]);
        EXPECT_EQ(to, client(keys)->headObject(key)->etag);
        // The new object itself also carries the etag of the version it replaced, in a metadata
        // header, and it must agree with what the hook was told.
        EXPECT_EQ(server().objectMetadata(bucket_, key)["x-amz-meta-reencrypted-from"], from);
    }
}

// Services that answer conditional writes with 501: each rewrite is checked with a HEAD right
// before it instead, and the walk goes through.
TEST_F(Reencryption, ANewKeyIsPutInPlaceOnAServiceThatRefusesConditionalWrites) {
    test::S3Faults faults;
    // Already in force for the uploads below, which put() expects to succeed all the same.
    faults.refuseConditionalWrites = true;
    ASSERT_TRUE(server().setFaults(bucket_, faults));
    const Keys first{true, "first key", {}};
    // "first key" has to be listed as an earlier key, since the walk must open each object before
    // it can seal it anew.
    const Keys second{true, "second key", {"first key"}};
    const std::map<std::string, std::string> contents = {{"a.txt", "alpha"}, {"big.bin", std::string(3000, 'b')}};
    for (const auto& [key, content] : contents) put(*client(first), key, content);
    std::atomic<bool> cancel{false};
    auto walk = reencryptor(second);
    Status walked = walk->runOnce(cancel);
    ASSERT_TRUE(walked.ok()) << walked.error().description;
    EXPECT_EQ(walk->progress().rewritten, contents.size());
    EXPECT_EQ(walk->progress().failed, 0u);
    EXPECT_TRUE(walk->progress().complete);
    expectSealedWithCurrentKey(second, contents);
}

// Puts every kind of object in one bucket, seven keys in all: three under an earlier key, one in
// the clear, one under an unknown key, one that names no key, and a folder marker.
TEST_F(Reencryption, ANewKeyResealsWhatEarlierKeysSealedAndCountsWhatNoKeyOpens) {
    const Keys first{true, "first key", {}};
    const Keys second{true, "second key", {"first key"}};
    auto sealer = client(first);
    const std::map<std::string, std::string> contents = {
        {"a.txt", "alpha"}, {"b/big.bin", std::string(3000, 'b')}, {"c.txt", "gamma"}};
    for (const auto& [key, content] : contents) put(*sealer, key, content);
    put(*client(kPlain), "clear.txt", "in the clear");
    put(*client(Keys{true, "a stranger's key", {}}), "foreign.txt", "not ours");
    // Sealed before objects named their key: the marker without a fingerprint.
    crypto::CryptoManager oldKey("first key", bucket_);
    // Sealed by hand with the passphrase and bucket name that `first` uses, then put straight on
    // the server with the marker alone, so the walk can open it but its headers do not say with
    // which key.
    auto sealed = oldKey.encrypt(std::vector<std::uint8_t>{'o', 'l', 'd'});
    ASSERT_TRUE(server().putObject(bucket_, "unnamed.txt", {reinterpret_cast<const char*>(sealed->data()), sealed->size()},
                                   {{"encrypted", "aes-gcm-256"}}));
    ASSERT_TRUE(sealer->createDirectory("b/").ok());

    std::atomic<bool> cancel{false};
    auto census = Reencryptor::census(*client(second), cancel);
    ASSERT_TRUE(census.ok()) << census.error().description;
    EXPECT_EQ(census->currentKey, 0u);
    EXPECT_EQ(census->earlierKeys, 3u);
    EXPECT_EQ(census->unknownKey, 1u);
    // This is unnamed.txt: its marker says it is sealed, but without a fingerprint only an attempt
    // to open it can tell which key fits.
    EXPECT_EQ(census->keyUnknownUntilRead, 1u);
    EXPECT_EQ(census->plaintext, 1u);
    EXPECT_EQ(census->folders, 1u);

    auto walk = reencryptor(second);
    Status walked = walk->runOnce(cancel);
    ASSERT_TRUE(walked.ok()) << walked.error().description;
    auto progress = walk->progress();
    // Three from the earlier key, one in the clear and one without a fingerprint make five.
    EXPECT_EQ(progress.rewritten, 5u);
    EXPECT_EQ(progress.failed, 1u);  // the stranger's file; the walk went on past it
    ASSERT_TRUE(progress.lastProblem.has_value());
    EXPECT_NE(progress.lastProblem->find("foreign.txt"), std::string::npos) << *progress.lastProblem;
    // Complete means that the walk reached the end, not that every object could be sealed; a file
    // no key opens does not make runOnce fail either.
    EXPECT_TRUE(progress.complete);

    auto expected = contents;
    expected["clear.txt"] = "in the clear";
    expected["unnamed.txt"] = "old";
    expectSealedWithCurrentKey(second, expected);
    // The failed attempt left the object as it was: its own key still opens it.
    EXPECT_EQ(read(*client(Keys{true, "a stranger's key", {}}), "foreign.txt"), "not ours");

    census = Reencryptor::census(*client(second), cancel);
    ASSERT_TRUE(census.ok());
    EXPECT_EQ(census->currentKey, 5u);
    // The counts are unsigned, so a sum of zero shows that no object is left in any of the three
    // groups.
    EXPECT_EQ(census->earlierKeys + census->keyUnknownUntilRead + census->plaintext, 0u);
    EXPECT_EQ(census->unknownKey, 1u);
}

TEST_F(Reencryption, ACancelledWalkResumesAfterTheLastFinishedKey) {
    auto plain = client(kPlain);
    std::vector<std::string> keys;
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 30; ++i) {
        char name[16];
        // The number is padded to two digits so that the order of the names is the order of the
        // numbers. Without it "file10" would sort before "file2", and the searches by lastKey
        // below would go wrong.
        std::snprintf(name, sizeof name, "file%02d.txt", i);
        keys.push_back(name);
        contents[name] = "content " + std::to_string(i);
        put(*plain, name, contents[name]);
    }

    const Keys sealing{true, "the key", {}};
    std::atomic<bool> cancel{false};
    auto first = reencryptor(sealing);
    // Workers count in parallel, so a report can pass over a count: cancel at the first that
    // reaches it.
    Status walked = first->runOnce(cancel, [&](const ReencryptionProgress& p) {
        if (p.examined >= 3) cancel = true;
    });
    ASSERT_TRUE(walked.ok()) << walked.error().description;
    const auto stopped = first->progress();
    // Only the state file is left to the next walk; `stopped` was copied beforehand because the
    // counters go with the object.
    first.reset();
    EXPECT_FALSE(stopped.complete);
    EXPECT_GE(stopped.examined, 3u);
    // If all 30 were done before the cancel took hold, there would be nothing left to resume and
    // the rest would prove nothing.
    ASSERT_LT(stopped.examined, keys.size());
    EXPECT_LE(stopped.rewritten, stopped.examined);  // transfers in hand were abandoned, not finished
    // The state names the last key before which everything is done; what was abandoned comes after.
    const std::string lastKey = Reencryptor::readState(dir_ / "state.json").lastKey;
    // Turns the last key into a count: "file04.txt" is at index 4, so five files are finished. A
    // name that is not in the list gives 30 + 1 = 31, which the check below rejects.
    const std::size_t finished =
        lastKey.empty() ? 0 : static_cast<std::size_t>(std::find(keys.begin(), keys.end(), lastKey) - keys.begin()) + 1;
    // The two may differ, since workers finish out of order: with file03 still in hand and file04
    // done, the state can only name file02, and file04 is looked at again.
    ASSERT_LE(finished, stopped.examined);

    // A new one (as after a restart) goes on from the state file and looks at no finished key.
    auto recording = std::make_shared<test::InterposingTransport>(transport_);
    // Must be in place before the second walk is built, or its client would use the unrecorded
    // transport.
    transport_ = recording;
    auto second = reencryptor(sealing);
    EXPECT_TRUE(second->isNeeded());
    cancel = false;
    walked = second->runOnce(cancel);
    ASSERT_TRUE(walked.ok()) << walked.error().description;
    EXPECT_TRUE(second->progress().complete);
    // The new walk counts from zero: with five files finished, it examines 25.
    EXPECT_EQ(second->progress().examined, keys.size() - finished);
    for (const auto& request : recording->requests()) {
        for (const auto& key : keys) {
            // `keys` is sorted, so the first name past lastKey ends the search; later ones may
            // well be requested.
            if (key > lastKey) break;
            EXPECT_FALSE(request.ends_with("/" + key)) << request;
        }
    }
    expectSealedWithCurrentKey(sealing, contents);
    EXPECT_FALSE(second->isNeeded());
    // A finished state holds only for the key it was made with, so another current key makes the
    // walk needed again.
    EXPECT_TRUE(reencryptor(Keys{true, "a newer key", {"the key"}})->isNeeded());
}

TEST_F(Reencryption, SavesWaitingOrMadeMeanwhileWin) {
    auto plain = client(kPlain);
    put(*plain, "pending.txt", "old pending");
    put(*plain, "contested.txt", "old contested");
    put(*plain, "quiet.txt", "quiet");

    // Another device saves "contested.txt" after it was read and before it is written back.
    auto interposing = std::make_shared<test::InterposingTransport>(transport_);
    transport_ = interposing;
    bool changed = false;
    interposing->setBefore([&](net::TransportRequest& request) -> std::optional<Result<net::TransportResponse>> {
        // The URL is tested before `changed`, so requests for other keys do not touch the flag,
        // and the flag keeps the other save to a single one.
        if (request.method == "PUT" && request.url.ends_with("/contested.txt") && !changed) {
            changed = true;
            // Goes directly to the server and not through transport_, so it does not enter this
            // callback again.
            EXPECT_TRUE(server().putObject(bucket_, "contested.txt", "newer save"));
        }
        // An empty optional lets the request go on to the real transport, here with an object that
        // has just changed under it.
        return std::nullopt;
    });

    Reencryptor::Hooks hooks;
    // Stands for a local save still waiting to be uploaded; sealing the old copy now would be
    // wasted work or get in its way.
    hooks.hasPendingSave = [](const std::string& key) { return key == "pending.txt"; };
    const Keys keys{true, "the key", {}};
    auto walk = reencryptor(keys, hooks);
    std::atomic<bool> cancel{false};
    Status walked = walk->runOnce(cancel);
    ASSERT_TRUE(walked.ok()) << walked.error().description;
    // Shows that the other save really took place in the middle; without it the counts below would
    // mean little.
    EXPECT_TRUE(changed);

    auto progress = walk->progress();
    EXPECT_EQ(progress.examined, 3u);
    EXPECT_EQ(progress.rewritten, 1u);
    // One left alone because of the hook, the other because its version changed. Neither counts as
    // a failure.
    EXPECT_EQ(progress.skipped, 2u);
    EXPECT_EQ(progress.failed, 0u);
    EXPECT_EQ(server().getObject(bucket_, "contested.txt"), "newer save");
    EXPECT_EQ(server().getObject(bucket_, "pending.txt"), "old pending");
    expectSealedWithCurrentKey(keys, {{"quiet.txt", "quiet"}});
}

TEST_F(Reencryption, ACancelEndsTheDownloadOfAFileInTheClearAndLeavesItForTheNextWalk) {
    const std::string content(3 << 20, 'c');
    put(*client(kPlain), "big.bin", content);
    auto interposing = std::make_shared<test::InterposingTransport>(transport_);
    transport_ = interposing;
    std::atomic<bool> cancel{false};
    interposing->setBefore([&](net::TransportRequest& request) -> std::optional<Result<net::TransportResponse>> {
        // The flag goes up before the request is sent, so it is the transfer itself that has to
        // notice the cancel.
        if (request.method == "GET" && request.url.ends_with("/big.bin")) cancel = true;
        return std::nullopt;
    });
    const Keys keys{true, "the key", {}};
    auto walk = reencryptor(keys);
    Status walked = walk->runOnce(cancel);
    ASSERT_TRUE(walked.ok()) << walked.error().description;
    EXPECT_FALSE(walk->progress().complete);
    // A file abandoned halfway is not counted as examined, which is why the next run takes it up
    // again.
    EXPECT_EQ(walk->progress().examined, 0u);
    for (const auto& request : interposing->requests()) EXPECT_FALSE(request.starts_with("PUT ")) << request;
    EXPECT_EQ(server().getObject(bucket_, "big.bin"), content);
    // No partial download may stay behind in the work directory. is_empty throws if the directory
    // does not exist, so the walk must also have created it.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "work"));

    // Has to go before the second run, because the callback would raise the flag again at the next
    // GET.
    interposing->setBefore({});
    cancel = false;
    walked = walk->runOnce(cancel);
    ASSERT_TRUE(walked.ok()) << walked.error().description;
    EXPECT_EQ(walk->progress().rewritten, 1u);
    expectSealedWithCurrentKey(keys, {{"big.bin", content}});
}

TEST_F(Reencryption, AnUnreachableBucketStopsTheWalkAndTheNextRunGoesOn) {
    auto plain = client(kPlain);
    put(*plain, "a.txt", "a");
    put(*plain, "b.txt", "b");

    auto interposing = std::make_shared<test::InterposingTransport>(transport_);
    transport_ = interposing;
    const Keys keys{true, "the key", {}};
    auto walk = reencryptor(keys);
    // The bucket cannot be reached for b.txt (a.txt may be in hand at the same time, and is finished).
    interposing->setBefore([](net::TransportRequest& request) -> std::optional<Result<net::TransportResponse>> {
        if (!request.url.ends_with("/b.txt")) return std::nullopt;
        // Returning a result answers the request on the spot, so it never reaches the server. The
        // listing and a.txt still go through.
        return Result<net::TransportResponse>(Error{"curl", 7, "Couldn't connect to server"});
    });
    std::atomic<bool> cancel{false};
    Status walked = walk->runOnce(cancel);
    // Unlike a file that no key opens, a lost connection ends the run with an error.
    EXPECT_FALSE(walked.ok());
    auto progress = walk->progress();
    EXPECT_FALSE(progress.running);
    EXPECT_FALSE(progress.complete);
    EXPECT_TRUE(progress.lastProblem.has_value());
    EXPECT_NE(describeReencryption(progress).find("stopped"), std::string::npos) << describeReencryption(progress);
    EXPECT_TRUE(walk->isNeeded());

    interposing->setBefore({});
    walked = walk->runOnce(cancel);
    ASSERT_TRUE(walked.ok()) << walked.error().description;
    // The counter starts again with each run, even on the same object; otherwise it would be 2
    // here.
    EXPECT_EQ(walk->progress().examined, 1u);  // a.txt was done before
    expectSealedWithCurrentKey(keys, {{"a.txt", "a"}, {"b.txt", "b"}});
}

// Nothing here calls runOnce: the drive starts the walk by itself, once when it starts and again
// after the settings change, so the test can only wait for the result.
TEST_F(Reencryption, ARunningDriveSealsTheBucketAndStartsAgainForANewKey) {
    auto plain = client(kPlain);
    put(*plain, "a.txt", "alpha");
    put(*plain, "sub/b.txt", "beta");

    // Waits (bounded) until every object carries the fingerprint of `keys`' current key.
    auto sealedWith = [&](const Keys& keys) {
        auto reader = client(keys);
        const std::string fingerprint = reader->currentKeyFingerprint();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            bool all = true;
            for (const char* key : {"a.txt", "sub/b.txt"}) {
                // s3rver does not replace an object atomically: a HEAD may miss it while it is written.
                auto head = reader->headObject(key);
                // A HEAD that fails counts as not sealed yet and is tried again on the next round,
                // until the deadline.
                all = all && head.ok() && head->keyFingerprint == fingerprint;
            }
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };

    auto settings = test::testBucketSettings(bucket_, true);
    test::TestDrive drive(settings);
    ASSERT_TRUE(drive.started());
    const Keys first{true, test::kTestPassphrase, {}};
    // The first walk must be over before the key changes, so that the second one has objects under
    // the old passphrase to reseal.
    ASSERT_TRUE(sealedWith(first));
    EXPECT_EQ(drive.request("GET", "/Velmora/sub/b.txt").body, "beta");

    settings.encryptionPassphrase = "a newer key";
    // The passphrase in use until now moves to the earlier ones; without it the drive could not
    // open what it has just sealed.
    settings.previousEncryptionPassphrases = {test::kTestPassphrase};
    ASSERT_TRUE(drive.bridge->updateBucket(settings).ok());
    ASSERT_TRUE(sealedWith(Keys{true, "a newer key", {}}));
    EXPECT_EQ(drive.request("GET", "/Velmora/a.txt").body, "alpha");
    EXPECT_EQ(read(*client(Keys{true, "a newer key", {}}), "sub/b.txt"), "beta");
}

using test::peakResidentBytes;

// Hashes in pieces of 1 MiB, so the size of the file does not matter for memory. A file that
// cannot be opened gives the digest of no bytes.
std::string fileDigest(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    crypto::Sha256 hash;
    std::vector<char> piece(1 << 20);
    // The last, short read reports failure but still delivers bytes, hence the look at gcount. For
    // 2.5 MiB: two full pieces, then half a piece with the stream failed, then zero bytes, which
    // ends the loop.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
        hash.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), static_cast<std::size_t>(in.gcount())));
    return crypto::Sha256::hex(hash.finish());
}

// Plain build only (the sanitizers' shadow memory would count).
TEST_F(Reencryption, MemoryCeilingA256MiBFileIsSealedUnder100MiB) {
    // Undoes the small sizes from SetUp, and must come before the first client is made.
    limits_ = {};  // the service's own sizes: parts of 16 MiB, several at once
    const auto source = dir_ / "source.bin";
    {
        // The stream lives in its own block so that it is flushed and closed before the upload
        // reads the file.
        std::ofstream out(source, std::ios::binary);
        std::string piece(1 << 20, '\0');
        for (int i = 0; i < 256; ++i) {
            // Makes the pieces differ: the first byte is i * 31 modulo 256, a different value for
            // each of the 256 pieces. Parts put together in the wrong order would therefore change
            // the digest.
            for (std::size_t j = 0; j < piece.size(); j += 64) piece[j] = static_cast<char>(i * 31 + j);
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }
    auto uploaded = client(kPlain)->putObjectFromFile("big.bin", source, "application/octet-stream");
    ASSERT_TRUE(uploaded.ok()) << uploaded.error().description;

    const Keys keys{true, "the key", {}};
    std::atomic<bool> cancel{false};
    Status walked = reencryptor(keys)->runOnce(cancel);
    ASSERT_TRUE(walked.ok()) << walked.error().description;
    // Measured before the file is read back, so only the upload and the walk bear on it. The file
    // is 256 MiB, so holding it whole in memory would break the limit.
    EXPECT_LT(peakResidentBytes(), 100ull << 20);

    auto head = client(keys)->headObject("big.bin");
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->keyFingerprint, client(keys)->currentKeyFingerprint());
    auto read = client(Keys{true, "the key", {}})->getObjectToFile("big.bin", dir_ / "read.bin");
    ASSERT_TRUE(read.ok()) << read.error().description;
    EXPECT_EQ(fileDigest(dir_ / "read.bin"), fileDigest(source));
}

// Needs no fixture, since the text depends on the progress values alone.
TEST(ReencryptionText, OneLineSaysHowFarItIsOrWhyItStopped) {
    ReencryptionProgress running;
    running.running = true;
    running.total = 3000;
    running.examined = 120;
    running.rewritten = 80;
    // A copy of `running` as it stands here, so its counts must be set before this line.
    ReencryptionProgress failing = running;
    failing.failed = 2;
    failing.lastProblem = "Cannot encrypt x.txt again: wrong key";
    ReencryptionProgress stopped;
    // With `running` left unset, the problem is shown as the reason for stopping and the counts
    // are dropped; while a walk runs, the same field appears as the last failure.
    stopped.lastProblem = "the bucket cannot be reached";
    struct Case {
        ReencryptionProgress progress;
        std::string line;
    };
    const Case cases[] = {
        {running, "Encrypting existing files: 120 of 3000 examined, 80 rewritten"},
        {failing,
         "Encrypting existing files: 120 of 3000 examined, 80 rewritten, 2 failed (last: Cannot encrypt x.txt "
         "again: wrong key)"},
        {stopped, "Encrypting existing files stopped: the bucket cannot be reached (tried again when the drive starts)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describeReencryption(c.progress), c.line);
}

}  // namespace
}  // namespace velmora::drive
