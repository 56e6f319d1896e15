/*
 * Runs R2Client over the real curl transport against a local S3 test server, and checks each
 * result both through the client and by asking the server directly. The fixture sets up a bucket
 * before each test and builds clients for it with varying encryption, passphrases and transfer
 * limits. Clients made in one test share its transport and bucket, so what one client stores
 * another can read, fail to open or overwrite. Several tests clear the server's request log just
 * before the step they measure, since the counts that follow cover the whole bucket.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include "core/crypto/CryptoManager.h"
#include "core/crypto/KeyRing.h"
#include "core/crypto/Sha256.h"
#include "core/net/CurlHttpTransport.h"
#include "core/r2/R2Client.h"
#include "core/util/FileIO.h"
#include "support/S3TestServer.h"
#include "support/TestEnvironment.h"

namespace velmora::r2 {
namespace {

using test::S3TestServer;

// Goes byte for byte through iterators, so embedded zero or control bytes survive the conversion.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The server is shared by the whole process, while the bucket and the transport belong to the
// single test. A test can therefore count or list everything in its bucket.
class R2ClientIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so a server that did not start
        // shows its own error instead of a chain of failed requests.
        ASSERT_TRUE(server().available()) << server().startError();
        bucket_ = server().createBucket("r2client");
    }
    static S3TestServer& server() { return S3TestServer::instance(); }

    // Reads bucket_ at the time of the call, so a test that switches buckets must do so before it
    // asks for a client. The passphrase is passed on even when encryption is off, which lets such
    // a client still open sealed objects. Earlier passphrases serve only for reading, as the
    // key-change test shows.
    std::unique_ptr<R2Client> client(bool encrypted = false, std::string passphrase = "pass phrase",
                                     R2TransferLimits limits = {}, std::vector<std::string> earlier = {}) {
        R2ClientSettings s;
        s.previousEncryptionPassphrases = std::move(earlier);
        s.endpointUrl = server().endpoint();
        s.accessKeyId = server().accessKeyId();
        s.secretAccessKey = server().secretAccessKey();
        s.bucketName = bucket_;
        s.encryptionEnabled = encrypted;
        s.encryptionPassphrase = std::move(passphrase);
        return std::make_unique<R2Client>(s, transport_, util::Clock::system(), limits);
    }

    std::string bucket_;
    std::shared_ptr<net::HttpTransport> transport_ = std::make_shared<net::CurlHttpTransport>();
};

TEST_F(R2ClientIntegration, EveryOperationWorksWithAwkwardKeys) {
    auto r2 = client();
    auto connection = r2->testConnection();
    ASSERT_TRUE(connection.ok());
    EXPECT_TRUE(connection->success) << connection->message;

    // The unicode literal is split before "de" because a hex escape takes in every hex digit that
    // follows; joined up, the d and e would become part of the escape.
    const std::string keys[] = {"with space.txt", "plus+sign.txt", "a&b.txt",  "x=y.txt",
                                "bang!.txt",      "paren(1).txt",  "dir/\xC3\xBCn\xC3\xAF c\xC3\xB6" "de \xE6\x97\xA5.txt",
                                "folder/",        "//lead.txt"};
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        // One leading slash is dropped from a "//" key, so "//lead.txt" is looked up on the server
        // as "/lead.txt". Other keys are stored under the name given.
        std::string stored = key.rfind("//", 0) == 0 ? key.substr(1) : key;
        std::string content = "content of " + key;
        auto put = r2->putObject(key, bytes(content), R2Client::mimeType(key));
        if (stored.front() == '/') {
            // s3rver's router cannot address a key that starts with "/" (it answers its own 404);
            // what matters here is that the signature of the "//" path was accepted.
            if (!put.ok()) {
                EXPECT_NE(put.error().code, 403) << put.error().description;
                continue;
            }
        }
        ASSERT_TRUE(put.ok()) << put.error().description;
        EXPECT_EQ(server().getObject(bucket_, stored), content);
        auto got = r2->getObject(key);
        ASSERT_TRUE(got.ok()) << got.error().description;
        EXPECT_EQ(text(got->data), content);

        // The suffix turns "folder/" into "copies/folder/-copy", an ordinary object inside a
        // folder rather than another key ending in a slash.
        std::string copy = "copies/" + stored + "-copy";
        ASSERT_TRUE(r2->copyObject(key, copy).ok());
        EXPECT_TRUE(server().objectExists(bucket_, stored));
        EXPECT_EQ(text(r2->getObject(copy)->data), content);

        std::string moved = "moved/" + stored;
        auto move = r2->moveObject(key, moved);
        // A move must leave the content under the new name only. The moved object is then deleted,
        // so that just the copies remain for the listing below.
        ASSERT_TRUE(move.ok()) << move.error().description;
        EXPECT_FALSE(server().objectExists(bucket_, stored));
        EXPECT_EQ(server().getObject(bucket_, moved), content);
        ASSERT_TRUE(r2->deleteObject(moved).ok());
        EXPECT_FALSE(server().objectExists(bucket_, moved));
    }
    auto listed = r2->listObjects("copies/", "/");
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->files.size(), 6u);  // the unicode and "folder/" copies sit in sub-folders
    // This exact list holds only if "//lead.txt" was skipped above. Its copy would be
    // "copies//lead.txt-copy" and would add a folder "copies//".
    EXPECT_EQ(listed->folders, (std::vector<std::string>{"copies/dir/", "copies/folder/"}));
    EXPECT_TRUE(std::find(listed->folders.begin(), listed->folders.end(), "copies/dir/") != listed->folders.end());

    // Deleting a key that does not exist counts as success, whereas reading or moving one reports
    // 404.
    EXPECT_TRUE(r2->deleteObject("never/existed.txt").ok());
    EXPECT_EQ(r2->getObject("never/existed.txt").error(), (Error{"VelmoraR2", 404, "Object not found (never/existed.txt)"}));
    EXPECT_EQ(r2->moveObject("never/existed.txt", "x").error().code, 404);
}

// A folder move copies what a listing showed and deletes the sources in batches: one request per
// copy (no HEAD first) and one per 1,000 deletes, for plain and sealed objects, awkward keys and
// keys already gone alike.
TEST_F(R2ClientIntegration, ListedObjectsAreCopiedInOneRequestAndDeletedInBatches) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        // Each pass gets its own bucket, set before client() reads the name, so the plain objects
        // of the first pass cannot show up in the encrypted one.
        bucket_ = server().createBucket("batch");
        auto r2 = client(encrypted);
        const std::vector<std::string> keys = {"a & b.txt", "x<y>.txt", "dir/\xC3\xBCn\xC3\xAF.txt", "q?x=1", "folder/"};
        for (const auto& key : keys) ASSERT_TRUE(r2->putObject(key, bytes("content of " + key), "text/plain").ok());
        auto everything = r2->listObjects("", "");
        ASSERT_TRUE(everything.ok());
        ASSERT_EQ(everything->files.size(), keys.size());
        // Drops the uploads and the listing from the log, so that the HEAD count below covers the
        // copies and the reads that check them.
        server().clearRequestLog(bucket_);
        for (const auto& item : everything->files) {
            // The size comes from the listing, which spares the client a HEAD request to learn it.
            auto copied = r2->copyListedObject(item.key, "copies/" + item.key, item.size);
            ASSERT_TRUE(copied.ok()) << copied.error().description;
            // The returned value is the ETag of the new copy, which has to match what the server
            // holds.
            EXPECT_EQ(*copied, server().etag(bucket_, "copies/" + item.key));
            // "folder/" is listed as a directory, so its copy is checked by ETag alone and not
            // read back.
            if (!item.isDirectory) {
                EXPECT_EQ(text(r2->getObject("copies/" + item.key)->data), "content of " + item.key);
            }
        }
        EXPECT_EQ(server().countRequests(bucket_, "HEAD"), 0u);

        // The missing key goes first, so a batch that stopped at a key it could not find would
        // leave the real ones behind.
        std::vector<std::string> doomed{"never there.txt"};
        for (const auto& item : everything->files) doomed.push_back(item.key);
        server().clearRequestLog(bucket_);
        auto deleted = r2->deleteObjects(doomed);
        ASSERT_TRUE(deleted.ok()) << deleted.error().description;
        EXPECT_EQ(server().requestLog(bucket_).size(), 1u);
        // The copies must outlive the batch: deleting "folder/" removes that one key and not
        // everything whose name contains it.
        EXPECT_EQ(server().listKeys(bucket_, "copies/").size(), keys.size());
        for (const auto& key : keys) EXPECT_FALSE(server().objectExists(bucket_, key)) << key;
    }
}

// More keys than one request may name go in several requests; every key goes.
TEST_F(R2ClientIntegration, ABatchDeleteOfMoreThanAThousandKeysTakesSeveralRequests) {
    auto r2 = client();
    std::vector<std::string> keys;
    for (int i = 0; i < 1001; ++i) keys.push_back("many/" + std::to_string(i));
    // Only keys 0, 500 and 1000 are really stored. The last of the 1,001 is the one left over
    // after a full batch of 1,000, so the empty listing below also proves that the second request
    // did its work.
    for (int i = 0; i < 1001; i += 500) ASSERT_TRUE(r2->putObject(keys[i], bytes("x"), "text/plain").ok());
    server().clearRequestLog(bucket_);
    ASSERT_TRUE(r2->deleteObjects(keys).ok());
    EXPECT_EQ(server().requestLog(bucket_).size(), 2u);
    EXPECT_TRUE(server().listKeys(bucket_, "many/").empty());
}

TEST_F(R2ClientIntegration, RangesComeBackPartial) {
    auto r2 = client();
    ASSERT_TRUE(r2->putObject("r.txt", bytes("0123456789"), "text/plain").ok());
    // Both ends of a byte range count, so 2-5 is four bytes.
    auto part = r2->getObject("r.txt", "bytes=2-5");
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(text(part->data), "2345");
    EXPECT_TRUE(part->isPartial);
    // For a partial answer this is the length of the returned range, 4, and not the object's 10
    // bytes. The whole read below gives 10.
    EXPECT_EQ(part->fullSize, 4);
    EXPECT_EQ(part->mimeType, "text/plain");
    auto dir = test::makeTempDirectory("range");
    // An open-ended range runs to the end of the object: from offset 5 of 10 that is "56789".
    auto file = r2->getObjectToFile("r.txt", dir / "part", "bytes=5-");
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(file->isPartial);
    EXPECT_EQ(text(fileio::readFile(dir / "part").value()), "56789");
    auto whole = r2->getObject("r.txt");
    EXPECT_FALSE(whole->isPartial);
    EXPECT_EQ(whole->fullSize, 10);
}

TEST_F(R2ClientIntegration, FolderOfManyObjectsIsListedCompletely) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread starts at its own number and steps by four, so thread 1 writes 1, 5, 9
            // and so on. No name is written twice and none is left out.
            for (int i = t; i < 2500; i += 4) {
                char name[32];
                // Zero padding makes the order by name equal the order by number, which the checks
                // of the first and last key depend on.
                std::snprintf(name, sizeof name, "many/f%04d.txt", i);
                server().putObject(bucket_, name, "x");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto listed = client()->listObjects("many/", "/");
    ASSERT_TRUE(listed.ok());
    // S3 returns at most 1,000 keys per listing answer, so 2,500 come back only if the client
    // follows the continuation to the last page.
    ASSERT_EQ(listed->files.size(), 2500u);
    EXPECT_EQ(listed->files.front().key, "many/f0000.txt");
    EXPECT_EQ(listed->files.back().key, "many/f2499.txt");
}

TEST_F(R2ClientIntegration, EncryptedRoundTripAndWrongPassphrase) {
    auto r2 = client(true);
    ASSERT_TRUE(r2->putObject("secret.txt", bytes("attack at dawn"), "text/plain").ok());
    auto stored = server().getObject(bucket_, "secret.txt");
    ASSERT_TRUE(stored);
    // Sealing adds a fixed 28 bytes to the 14 of the text. The large-file test expects the same
    // surplus on 200 MiB.
    EXPECT_EQ(stored->size(), 14u + 28u);
    EXPECT_EQ(stored->find("attack"), std::string::npos);
    EXPECT_EQ(server().objectMetadata(bucket_, "secret.txt")["x-amz-meta-encrypted"], "aes-gcm-256");
    // The range asks for "atta", but a sealed object comes back whole: a caller cannot count on a
    // range being honoured when encryption is in play.
    auto opened = r2->getObject("secret.txt", "bytes=0-3");
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(text(opened->data), "attack at dawn");

    // A copy stays readable: the key does not depend on the name.
    ASSERT_TRUE(r2->copyObject("secret.txt", "copy.txt").ok());
    EXPECT_EQ(text(r2->getObject("copy.txt")->data), "attack at dawn");

    // The object names its key, so another passphrase is not even tried on it.
    auto wrong = client(true, "another passphrase");
    EXPECT_EQ(wrong->getObject("secret.txt").error(), crypto::wrongKeyError());
    auto dir = test::makeTempDirectory("wrong");
    EXPECT_EQ(wrong->getObjectToFile("secret.txt", dir / "out").error(), crypto::wrongKeyError());
    // A download that fails on the key must leave neither the target nor a temporary file behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    // With encryption off the sealed object is still opened, never handed out as ciphertext.
    EXPECT_EQ(text(client(false)->getObject("secret.txt")->data), "attack at dawn");
    // With no passphrase at all, a sealed object gives the same error as with a wrong one.
    EXPECT_EQ(client(false, "")->getObject("secret.txt").error(), crypto::wrongKeyError());
}

// A new key: new saves are sealed with it, everything sealed before still opens, here and on a
// computer that was handed the whole ring; one with only the new key cannot open the old files.
TEST_F(R2ClientIntegration, ANewKeyKeepsEarlierFilesReadable) {
    auto dir = test::makeTempDirectory("ring");
    ASSERT_TRUE(client(true, "first key")->putObject("old.txt", bytes("sealed by the first key"), "text/plain").ok());
    // The second passphrase is the current one and the first is listed as earlier, so this client
    // seals with the second and opens with either.
    auto rotated = client(true, "second key", {}, {"first key"});
    ASSERT_TRUE(rotated->putObject("new.txt", bytes("sealed by the second key"), "text/plain").ok());
    // The fingerprint stored with the object is what lets a reader pick the right key from its
    // ring. It is derived from the passphrase and the bucket name, so both are needed to compute
    // it here.
    EXPECT_EQ(server().objectMetadata(bucket_, "new.txt")["x-amz-meta-key-fingerprint"],
              crypto::CryptoManager("second key", bucket_).fingerprint());
    for (const char* key : {"old.txt", "new.txt"}) {
        SCOPED_TRACE(key);
        // Both downloads go to the same path, so the second also has to replace a file that
        // already exists.
        auto got = rotated->getObjectToFile(key, dir / "out");
        ASSERT_TRUE(got.ok()) << got.error().description;
        EXPECT_TRUE(got->encrypted);
    }
    EXPECT_EQ(text(rotated->getObject("old.txt")->data), "sealed by the first key");
    EXPECT_EQ(text(rotated->getObject("new.txt")->data), "sealed by the second key");
    // Each client here holds only one of the two keys, and neither can open what the other sealed.
    EXPECT_EQ(client(true, "second key")->getObject("old.txt").error(), crypto::wrongKeyError());
    EXPECT_EQ(client(true, "first key")->getObject("new.txt").error(), crypto::wrongKeyError());

    // A plain object in a bucket with encryption on is refused, not served as if it were sealed.
    ASSERT_TRUE(client(false)->putObject("plain.txt", bytes("clear"), "text/plain").ok());
    EXPECT_EQ(rotated->getObject("plain.txt").error(), crypto::notEncryptedError());
    EXPECT_EQ(rotated->getObjectToFile("plain.txt", dir / "plain").error(), crypto::notEncryptedError());
    EXPECT_FALSE(std::filesystem::exists(dir / "plain"));

    // Without a passphrase nothing is uploaded, in the clear or otherwise.
    auto keyless = client(true, "", {}, {"first key"});
    EXPECT_EQ(keyless->putObject("never.txt", bytes("x"), "text/plain").error(), crypto::noKeyError());
    EXPECT_FALSE(server().getObject(bucket_, "never.txt"));
    EXPECT_EQ(text(keyless->getObject("old.txt")->data), "sealed by the first key");
}

TEST_F(R2ClientIntegration, ManyConcurrentOperationsOnOneClient) {
    auto r2 = client(true);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string key = "c/" + std::to_string(t) + "-" + std::to_string(i);
                // The content equals the key, so an answer delivered to the wrong thread shows up
                // as a mismatch. Failures are counted in an atomic and checked once all the
                // threads have joined.
                if (!r2->putObject(key, bytes(key), "text/plain").ok()) ++failures;
                auto got = r2->getObject(key);
                if (!got.ok() || text(got->data) != key) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// Reads 1 MiB at a time to keep large files out of memory. The final read usually comes up short
// and ends the loop, so gcount() gives the bytes to hash. A file that cannot be opened yields the
// hash of empty input, which then fails the comparison.
std::string fileHash(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    crypto::Sha256 hash;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    return crypto::Sha256::hex(hash.finish());
}

TEST_F(R2ClientIntegration, LargeFilesTravelInPartsPlainAndEncrypted) {
    auto dir = test::makeTempDirectory("large");
    const auto source = dir / "source.bin";
    {
        std::ofstream out(source, std::ios::binary);
        // The fixed seed produces the same bytes on each run, and pseudo-random content makes
        // lost, repeated or swapped parts change the hash.
        std::mt19937_64 generator(42);
        // 131,072 words of 8 bytes make 1 MiB, written 200 times with new values each time.
        std::vector<std::uint64_t> block((1 << 20) / 8);
        for (int mib = 0; mib < 200; ++mib) {
            for (auto& word : block) word = generator();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const std::string expected = fileHash(source);
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        auto r2 = client(encrypted);
        auto put = r2->putObjectFromFile("big.bin", source, "application/octet-stream");
        ASSERT_TRUE(put.ok()) << put.error().description;
        auto head = r2->headObject("big.bin");
        ASSERT_TRUE(head.ok());
        // The stored size includes the 28 bytes of sealing, 209,715,228 in all, while the download
        // below reports only the 209,715,200 bytes of plain content it wrote.
        EXPECT_EQ(head->size, (200 << 20) + (encrypted ? 28 : 0));
        EXPECT_EQ(head->encryptedMarker, encrypted);
        auto got = r2->getObjectToFile("big.bin", dir / "back.bin");
        ASSERT_TRUE(got.ok()) << got.error().description;
        EXPECT_EQ(got->bytesWritten, 200u << 20);
        EXPECT_EQ(fileHash(dir / "back.bin"), expected);
        // Removed so that the second pass cannot match against the file left by the first.
        std::filesystem::remove(dir / "back.bin");
        ASSERT_TRUE(r2->deleteObject("big.bin").ok());
    }
}

TEST_F(R2ClientIntegration, KeysWithAnyCharacterRoundTripThroughListings) {
    auto r2 = client();
    // Control characters cannot travel in XML at all, and blanks at either end would be trimmed:
    // only the url-encoded listing carries these keys intact.
    const std::string files[] = {"ctl/a\x01",     "ctl/tab\there", "ctl/new\nline", "ctl/ spaced ",
                                 "ctl/plus+sign", "ctl/100%",      "ctl/a%20b",     "ctl/\xC3\xA9t\xC3\xA9 <&>"};
    // The content repeats the key, so the reads below show that each listed name leads back to its
    // own object.
    for (const auto& key : files) ASSERT_TRUE(r2->putObject(key, bytes(key), "text/plain").ok()) << key;
    ASSERT_TRUE(r2->putObject("ctl/sub\x02 dir/x", bytes("x"), "text/plain").ok());

    auto listed = r2->listObjects("ctl/", "/");
    ASSERT_TRUE(listed.ok()) << listed.error().description;
    std::vector<std::string> keys;
    for (const auto& item : listed->files) keys.push_back(item.key);
    std::vector<std::string> expected(std::begin(files), std::end(files));
    // The server lists in its own order and the array above has none, so both sides are sorted
    // before they are compared.
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    // "ctl/a%20b" and "ctl/plus+sign" must come back unchanged: decoding twice, or reading a plus
    // as a blank, would alter them.
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(listed->folders, std::vector<std::string>{"ctl/sub\x02 dir/"});
    for (const auto& item : listed->files) EXPECT_EQ(text(r2->getObject(item.key)->data), item.key);

    auto nested = r2->listObjects("ctl/sub\x02 dir/", "/");
    ASSERT_TRUE(nested.ok()) << nested.error().description;
    ASSERT_EQ(nested->files.size(), 1u);
    EXPECT_EQ(nested->files[0].key, "ctl/sub\x02 dir/x");
    EXPECT_EQ(r2->hasObjectsUnder("ctl/sub\x02 dir/").value(), true);
    // Only "x" lies in that folder, so a prefix ending in "y" finds nothing even though the folder
    // itself has content.
    EXPECT_EQ(r2->hasObjectsUnder("ctl/sub\x02 dir/y").value(), false);
}

TEST_F(R2ClientIntegration, ConditionalDownloadSkipsAnUnchangedObject) {
    auto r2 = client();
    ASSERT_TRUE(r2->putObject("doc.txt", bytes("first"), "text/plain").ok());
    auto head = r2->headObject("doc.txt");
    ASSERT_TRUE(head.ok());
    auto dir = test::makeTempDirectory("revalidate");
    GetConditions conditions;
    // Uses the ETag in the form headObject returns it, so callers can pass it straight back.
    conditions.ifNoneMatch = head->etag;
    conditions.firstByteTimeout = std::chrono::seconds(30);

    auto unchanged = r2->getObjectToFile("doc.txt", dir / "cached", std::nullopt, nullptr, &conditions);
    ASSERT_TRUE(unchanged.ok()) << unchanged.error().description;
    // An unchanged object counts as success with a flag set, not as an error. No file is written,
    // so the caller has to look at notModified before opening the target.
    EXPECT_TRUE(unchanged->notModified);
    EXPECT_EQ(unchanged->etag, head->etag);
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    // Another device saves: the same condition now brings the new content and its ETag.
    ASSERT_TRUE(server().putObject(bucket_, "doc.txt", "second"));
    auto changed = r2->getObjectToFile("doc.txt", dir / "cached", std::nullopt, nullptr, &conditions);
    ASSERT_TRUE(changed.ok()) << changed.error().description;
    EXPECT_FALSE(changed->notModified);
    EXPECT_EQ(text(fileio::readFile(dir / "cached").value()), "second");
    EXPECT_EQ(changed->etag, r2->headObject("doc.txt")->etag);
    EXPECT_NE(changed->etag, head->etag);
}

TEST_F(R2ClientIntegration, ConditionalUploadsAreRefusedWhenTheBucketMovedOn) {
    auto dir = test::makeTempDirectory("conditional-upload");
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "small", "mine", 4).ok());
    std::vector<std::uint8_t> large(5000, 9);
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "large", large.data(), large.size()).ok());
    // With the threshold at 1,000 bytes the 5,000-byte file goes in parts, while the 4-byte one
    // goes in a single request under the default limits. Both ways must honour the conditions
    // alike.
    R2TransferLimits inParts;
    inParts.multipartThreshold = 1000;
    inParts.minimumPartSize = 1000;

    for (const char* source : {"small", "large"}) {
        SCOPED_TRACE(source);
        auto r2 = client(false, "", std::string_view(source) == "large" ? inParts : R2TransferLimits{});
        const std::string theirs = "theirs";
        // Prefixes the key with the source name, so the two passes never touch each other's
        // objects.
        auto keyFor = [&](const char* name) { return std::string(source) + "/" + name; };
        ASSERT_TRUE(server().putObject(bucket_, keyFor("existing"), theirs));
        // The matching condition needs the tag the object has now, so it is read before any case
        // runs.
        std::string current = r2->headObject(keyFor("existing"))->etag;

        PutConditions onlyNew;
        onlyNew.ifNoneMatchAny = true;
        PutConditions stale;
        stale.ifMatch = "0123456789abcdef0123456789abcdef";
        PutConditions matching;
        matching.ifMatch = current;
        struct Case {
            const char* key;
            const PutConditions* conditions;
            bool stored;
        };
        // The order matters: the last case overwrites "existing" and so makes the tag in
        // "matching" out of date. A case that needs that tag has to stand before it. Requiring a
        // match on an absent key is refused as well, since there is nothing to match.
        const Case cases[] = {
            {"absent-any", &onlyNew, true},     {"existing", &onlyNew, false}, {"existing", &stale, false},
            {"absent-match", &matching, false}, {"existing", &matching, true},
        };
        for (const auto& c : cases) {
            std::string key = keyFor(c.key);
            SCOPED_TRACE(key);
            // Empty for an absent key, so the comparison after a refusal also proves that no
            // object was created.
            auto before = server().getObject(bucket_, key);
            auto put = r2->putObjectFromFile(key, dir / source, "application/octet-stream", *c.conditions);
            if (c.stored) {
                ASSERT_TRUE(put.ok()) << put.error().description;
                EXPECT_EQ(put.value(), r2->headObject(key)->etag);
                EXPECT_EQ(server().getObject(bucket_, key), text(fileio::readFile(dir / source).value()));
            } else {
                ASSERT_FALSE(put.ok());
                EXPECT_EQ(put.error().domain, "VelmoraR2");
                EXPECT_EQ(put.error().code, 412);
                EXPECT_EQ(server().getObject(bucket_, key), before);
            }
        }
    }
}

}  // namespace
}  // namespace velmora::r2

namespace velmora::r2 {
namespace {

// A service that answers conditional writes with 501 NotImplemented: the client checks the
// conditions itself right before an unconditional write, for single and multipart uploads alike,
// and remembers the refusal in its state file.
TEST_F(R2ClientIntegration, ConditionsRefusedByTheServiceAreCheckedByTheClient) {
    test::S3Faults faults;
    faults.refuseConditionalWrites = true;
    // The fault applies to this test's bucket and has to be in place before the client's first
    // conditional write.
    ASSERT_TRUE(server().setFaults(bucket_, faults));
    auto dir = test::makeTempDirectory("conditions");
    const auto stateFile = dir / "service" / "refused";
    R2ClientSettings s;
    s.endpointUrl = server().endpoint();
    s.accessKeyId = server().accessKeyId();
    s.secretAccessKey = server().secretAccessKey();
    s.bucketName = bucket_;
    R2TransferLimits limits;
    limits.multipartThreshold = 1000;  // the large body below goes in parts
    limits.minimumPartSize = 1000;
    // The test itself never creates the "service" folder, so recording the refusal has to work
    // when the state file's directory does not exist yet.
    auto support = std::make_shared<ConditionalWriteSupport>(stateFile);
    R2Client r2(s, transport_, util::Clock::system(), limits, support);

    // Rewrites the same body file on every call, so calls must follow one another. The write is
    // checked with EXPECT because gtest's ASSERT macros cannot be used in a function that returns
    // a value.
    auto put = [&](const std::string& key, const std::string& content, PutConditions conditions) {
        auto file = dir / "body";
        EXPECT_TRUE(fileio::writeFileAtomically(file, content.data(), content.size()).ok());
        return r2.putObjectFromFile(key, file, "application/octet-stream", conditions);
    };
    PutConditions overNothing;
    overNothing.ifNoneMatchAny = true;
    const std::string large(5000, 'L');
    // The first pass uses key "k5" and one request, the second "k5000" and parts. Only the first
    // pass discovers the refusal; by the second the client already knows of it.
    for (const std::string& content : {std::string("small"), large}) {
        SCOPED_TRACE(content.size());
        const std::string key = "k" + std::to_string(content.size());
        auto first = put(key, content, overNothing);
        ASSERT_TRUE(first.ok()) << first.error().description;
        EXPECT_TRUE(r2.conditionalWritesRefused());
        // The key exists by now, so the client's own check must answer 412, the same code a
        // service that supports conditions would give.
        auto again = put(key, "other", overNothing);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().code, 412);

        PutConditions overStale;
        overStale.ifMatch = "not-the-etag";
        auto stale = put(key, "other", overStale);
        ASSERT_FALSE(stale.ok());
        EXPECT_EQ(stale.error().code, 412);
        // Neither refused upload may have touched the object, although the service itself would
        // have accepted an unconditional write.
        EXPECT_EQ(server().getObject(bucket_, key), content);

        auto head = r2.headObject(key);
        ASSERT_TRUE(head.ok());
        PutConditions overCurrent;
        // The tag is read after the refused attempts and belongs to the object as it stands, so
        // this replacement must go through.
        overCurrent.ifMatch = head->etag;
        auto replaced = put(key, content + " replaced", overCurrent);
        ASSERT_TRUE(replaced.ok()) << replaced.error().description;
        EXPECT_EQ(server().getObject(bucket_, key), content + " replaced");
    }
    // One refusal is enough for every later client of the bucket.
    EXPECT_TRUE(ConditionalWriteSupport(stateFile).refused());
    EXPECT_FALSE(ConditionalWriteSupport(dir / "service" / "other").refused());
}

}  // namespace
}  // namespace velmora::r2
