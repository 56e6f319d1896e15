/*
 * Drives R2Client against a scripted FakeHttpTransport, so the requests, the results and the files
 * left on disk can be checked without a network. The usual path is the same: a handler decides the
 * answer from the recorded request, a client built from settings() makes the call, and the test
 * then reads fake->requests() and the destination directory. expectSignedAsSent ties a recorded
 * request back to the signer, while MultipartScript and smallLimits() let bodies of about 2000
 * bytes take the multipart route. Handlers that hold an answer back must be released before an
 * assertion can leave the test, or tearing down the fake would wait for them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/crypto/CryptoManager.h"
#include "core/crypto/KeyRing.h"
#include "core/crypto/Sha256.h"
#include "core/r2/R2Client.h"
#include "core/net/RateLimiter.h"
#include "core/r2/RequestSigner.h"
#include "core/util/FileIO.h"
#include "core/util/Text.h"
#include "support/FakeHttpTransport.h"
#include "support/FaultyFileSystem.h"
#include "support/ManualClock.h"
#include "support/TestEnvironment.h"

namespace velmora::r2 {
namespace {

using test::FakeHttpTransport;
using test::RecordedRequest;

// Never advanced: every request is signed at 2024-05-06 07:00:00 UTC.
using FixedClock = test::ManualClock;

// The passphrase is filled in even with encryption off, so two clients that differ in `encrypted`
// differ in nothing else. "pass" and bucket "b" are also what the tests give crypto::CryptoManager
// when they seal or open a body themselves; changing either value here would make those keys
// disagree with the client's.
R2ClientSettings settings(bool encrypted = false, std::string endpoint = "https://acct.r2.example.com") {
    R2ClientSettings s;
    s.endpointUrl = std::move(endpoint);
    s.accessKeyId = "AKID";
    s.secretAccessKey = "secret";
    s.bucketName = "b";
    s.encryptionEnabled = encrypted;
    s.encryptionPassphrase = "pass";
    return s;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Recomputes the signature from what went out on the wire, as the service does, and checks the
// payload hash against the body.
void expectSignedAsSent(const RecordedRequest& r) {
    SignableRequest signable;
    signable.method = r.method;
    signable.host = "";
    // The signer takes the decoded path and encodes it again, so the last check of this function
    // can compare its canonical form with the path that was sent. A path that does not decode
    // becomes a text that matches no real path, and the failure shows there instead of stopping
    // the test run.
    signable.path = text::percentDecode(r.path()).value_or("<undecodable>");
    std::string query = r.query();
    // Walks the query one item at a time. For "list-type=2&max-keys=1" the first "&" is at 11, so
    // the first item is the 11 characters before it and `start` moves to 12; the second search
    // finds no "&", takes the rest and leaves the loop. An empty query gives no items.
    for (std::size_t start = 0; start < query.size();) {
        auto end = query.find('&', start);
        std::string item = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto eq = item.find('=');
        // Names and values are decoded after the split, so an escaped separator inside a value
        // stays part of it: "t%2F1%2B%3D" becomes "t/1+=". An item without "=" gets an empty
        // value, the same as "uploads=".
        signable.query.emplace_back(text::percentDecode(item.substr(0, eq)).value_or(""),
                                    text::percentDecode(eq == std::string::npos ? "" : item.substr(eq + 1)).value_or(""));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Authorization carries the signature itself and so cannot be among the signed headers.
    // Everything else that was sent goes in, which means a header the client sent but left
    // unsigned makes the signatures differ.
    for (const auto& header : r.headers) {
        if (header.first != "Authorization") signable.headers.push_back(header);
    }
    // An absent header turns into an empty text, which equals no digest, so a request without a
    // payload hash fails here.
    auto hash = r.header("x-amz-content-sha256").value_or("");
    EXPECT_EQ(hash, crypto::Sha256::hexDigest(r.body)) << r.url;
    RequestSigner signer("AKID", "secret");
    // The time comes from the request's own x-amz-date and not from a clock, so the recomputed
    // signature covers the same moment as the one sent.
    auto expected = signer.signExactly(signable, hash, r.header("x-amz-date").value_or(""));
    EXPECT_EQ(r.header("Authorization").value_or(""), expected.authorization) << r.url;
    EXPECT_EQ(expected.canonicalUri, r.path()) << "path sent differs from the one signed";
}

TEST(R2ClientRequests, PathsAreEncodedOnceAndSignedExactlyAsSent) {
    auto fake = std::make_shared<FakeHttpTransport>();
    R2Client client(settings(false, "https://acct.r2.example.com:8443"), fake, std::make_shared<FixedClock>());
    struct Case {
        const char* key;
        const char* path;
    };
    const Case cases[] = {
        {"my folder/na\xC3\xAFve+x.txt", "/b/my%20folder/na%C3%AFve%2Bx.txt"},
        {"/docs/a.txt", "/b/docs/a.txt"},
        {"docs/a.txt", "/b/docs/a.txt"},
        {"//a", "/b//a"},
        {"folder/", "/b/folder/"},
        {"a&b=c!(1).txt", "/b/a%26b%3Dc%21%281%29.txt"},
    };
    for (const auto& c : cases) ASSERT_TRUE(client.deleteObject(c.key).ok());
    auto sent = fake->requests();
    // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
    // Position i in one belongs to position i in the other because the deletes were made one after
    // the other.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].url, std::string("https://acct.r2.example.com:8443") + cases[i].path);
        EXPECT_EQ(sent[i].header("host"), "acct.r2.example.com");
        expectSignedAsSent(sent[i]);
    }
}

TEST(R2ClientRequests, ListingFollowsContinuationTokensAndFiltersMarkers) {
    auto fake = std::make_shared<FakeHttpTransport>([](const RecordedRequest& r) -> Result<net::TransportResponse> {
        // The page is chosen by whether the request carries a token. The first page is marked
        // truncated and hands out the token that leads to the second, which ends the listing.
        if (r.query().find("continuation-token") == std::string::npos) {
            return FakeHttpTransport::answer(
                200,
                "<ListBucketResult><Contents><Key>docs/</Key></Contents><Contents><Key>docs/a.txt</Key>"
                "</Contents><CommonPrefixes><Prefix>docs/sub/</Prefix></CommonPrefixes>"
                "<IsTruncated>true</IsTruncated><NextContinuationToken>t/1+=</NextContinuationToken></ListBucketResult>");
        }
        return FakeHttpTransport::answer(200,
                                         "<ListBucketResult><Contents><Key>docs/b.txt</Key></Contents>"
                                         "<Contents><Key>docs/x/</Key></Contents>"
                                         "<IsTruncated>false</IsTruncated></ListBucketResult>");
    });
    R2Client client(settings(), fake, std::make_shared<FixedClock>());
    // Four keys come back over the two pages, but "docs/" and "docs/x/" end in a slash and are
    // folder markers, so two files remain. The common prefix of the first page has to survive the
    // merge with a second page that has none. The leading slash of the prefix is dropped before it
    // is sent.
    auto listed = client.listObjects("/docs/", "/");
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->files.size(), 2u);
    EXPECT_EQ(listed->files[0].key, "docs/a.txt");
    EXPECT_EQ(listed->files[1].key, "docs/b.txt");
    EXPECT_EQ(listed->folders, std::vector<std::string>{"docs/sub/"});
    auto sent = fake->requests();
    ASSERT_EQ(sent.size(), 2u);
    // The parameters are expected in sorted order with their values escaped, which is the form the
    // signature is computed over. The token "t/1+=" therefore goes back as "t%2F1%2B%3D"; sent
    // raw, its "+" and "=" could be read as something else.
    EXPECT_EQ(sent[0].query(), "delimiter=%2F&encoding-type=url&list-type=2&prefix=docs%2F");
    EXPECT_EQ(sent[1].query(),
              "continuation-token=t%2F1%2B%3D&delimiter=%2F&encoding-type=url&list-type=2&prefix=docs%2F");
    for (const auto& r : sent) expectSignedAsSent(r);

    // An empty prefix is left out of the query instead of being sent empty. The handler still
    // answers in two pages, so this listing adds requests 2 and 3, and index 2 is its first one,
    // the one without a token.
    ASSERT_TRUE(client.listObjects("", "/").ok());
    EXPECT_EQ(fake->requests()[2].query(), "delimiter=%2F&encoding-type=url&list-type=2");

    fake->setHandler([](const RecordedRequest&) -> Result<net::TransportResponse> {
        return FakeHttpTransport::answer(403, "<Error/>");
    });
    EXPECT_EQ(client.listObjects("", "/").error(), (Error{"VelmoraR2", 403, "Failed to list objects"}));
}

// A read the service refuses for a passing fault (500 InternalError, 503 SlowDown) is sent again,
// twice at most; a refusal that a second try cannot change is not.
TEST(R2ClientRequests, ReadsAreTriedAgainAfterAPassingServiceFault) {
    struct Case {
        const char* name;
        std::vector<long> statuses;  // the answers in turn; the last one repeats
        bool ok;
        std::size_t sent;
    };
    const Case cases[] = {
        {"one 500 then the answer", {500, 200}, true, 2},
        {"two 503 then the answer", {503, 503, 200}, true, 3},
        {"a fault that stays", {500}, false, 3},
        {"a refusal", {403}, false, 1},
    };
    // Both kinds of read go through the same cases, since a HEAD has no body to take an error code
    // from and the status has to be enough for the decision to try again.
    for (const auto& c : cases) {
        for (const bool head : {false, true}) {
            std::atomic<std::size_t> turn{0};
            auto fake = std::make_shared<FakeHttpTransport>([&](const RecordedRequest&) -> Result<net::TransportResponse> {
                // The index stops at the last status, which then repeats. With {500, 200} the
                // calls get 0 and 1; with {500} they get 0 each time, so the client meets the
                // fault on its first try and on both repeats, three requests in all.
                std::size_t n = std::min(turn++, c.statuses.size() - 1);
                long status = c.statuses[n];
                if (status != 200) return FakeHttpTransport::answer(status, "<Error><Code>InternalError</Code></Error>");
                if (head) return FakeHttpTransport::answer(200, "", {{"Content-Length", "5"}});
                return FakeHttpTransport::answer(200, "<ListBucketResult><Contents><Key>a</Key></Contents>"
                                                      "<IsTruncated>false</IsTruncated></ListBucketResult>");
            });
            R2Client client(settings(), fake, std::make_shared<FixedClock>());
            bool ok = head ? client.headObject("a").ok() : client.listObjects("", "/").ok();
            EXPECT_EQ(ok, c.ok) << c.name << (head ? " (HEAD)" : " (listing)");
            EXPECT_EQ(fake->requests().size(), c.sent) << c.name << (head ? " (HEAD)" : " (listing)");
        }
    }
}

TEST(R2ClientRequests, PlainReadsPassRangesOn) {
    auto fake = std::make_shared<FakeHttpTransport>([&](const RecordedRequest& r) -> Result<net::TransportResponse> {
        if (r.path() == "/b/missing") return FakeHttpTransport::answer(404, "<Error><Code>NoSuchKey</Code></Error>");
        if (r.header("Range")) return FakeHttpTransport::answer(206, "ell", {{"Content-Length", "3"}, {"Content-Type", "text/plain"}});
        return FakeHttpTransport::answer(200, "hello");
    });
    R2Client plain(settings(false), fake, std::make_shared<FixedClock>());
    // The answer is a 206 without a Content-Range, and the size reported is 3, the length of the
    // part and not the 5 bytes of the whole object. The second read gets no Content-Type and falls
    // back to application/octet-stream.
    auto part = plain.getObject("k", "bytes=1-3");
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(part->data, bytes("ell"));
    EXPECT_TRUE(part->isPartial);
    EXPECT_EQ(part->fullSize, 3);
    EXPECT_EQ(part->mimeType, "text/plain");
    auto whole = plain.getObject("k");
    EXPECT_EQ(whole->mimeType, "application/octet-stream");
    EXPECT_EQ(whole->fullSize, 5);
    EXPECT_EQ(plain.getObject("missing").error(), (Error{"VelmoraR2", 404, "Object not found (missing)"}));
}

// What a read hands out, by the object's marker and fingerprint and by the keys at hand. Each case
// runs through both the whole-buffer and the streaming read.
TEST(R2ClientRequests, TheMarkerDecidesAndTheRingOpens) {
    crypto::CryptoManager old("old pass", "b");
    crypto::CryptoManager current("pass", "b");
    auto sealedByOld = old.encrypt(bytes("from before")).value();
    auto sealedByCurrent = current.encrypt(bytes("hello")).value();
    auto tampered = sealedByCurrent;
    // One flipped bit is enough for the authentication tag to fail. The object still names the
    // current key's fingerprint, so the client knows it has the right key and must report damage;
    // the same failure without a fingerprint is reported as a wrong key.
    tampered[14] ^= 1;
    struct Stored {
        std::vector<std::uint8_t> body;
        std::string fingerprint;  // "" none
        bool marked = true;
    };
    // "foreign" is sealed with the old key but names a fingerprint that no ring here has. "short"
    // is 4 bytes long, less than the 28 that sealing adds even to empty content, so it cannot be a
    // sealed object whatever the key.
    std::map<std::string, Stored> objects = {
        {"old-unnamed", {sealedByOld, "", true}},
        {"old-named", {sealedByOld, old.fingerprint(), true}},
        {"current", {sealedByCurrent, current.fingerprint(), true}},
        {"tampered", {tampered, current.fingerprint(), true}},
        {"short", {bytes("tiny"), "", true}},
        {"plain", {bytes("clear text"), "", false}},
        {"foreign", {sealedByOld, "0123456789abcdef", true}},
    };
    auto fake = std::make_shared<FakeHttpTransport>([&](const RecordedRequest& r) -> Result<net::TransportResponse> {
        // Cuts "/b/" off the path to get the key. An unknown key makes at() throw, so a wrong path
        // does not pass as some other answer.
        const Stored& o = objects.at(r.path().substr(3));
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Length", std::to_string(o.body.size())}};
        if (o.marked) headers.emplace_back("x-amz-meta-encrypted", "aes-gcm-256");
        if (!o.fingerprint.empty()) headers.emplace_back("x-amz-meta-key-fingerprint", o.fingerprint);
        // A range is honoured for unmarked objects alone; a marked one comes back whole with 200
        // even if a range was asked for.
        if (r.header("Range") && !o.marked) return FakeHttpTransport::answer(206, "c", headers);
        return FakeHttpTransport::answer(200, std::string(o.body.begin(), o.body.end()), headers);
    });
    auto ring = [](bool enabled, std::string currentPass, std::vector<std::string> earlier) {
        auto s = settings(enabled);
        s.encryptionPassphrase = std::move(currentPass);
        s.previousEncryptionPassphrases = std::move(earlier);
        return s;
    };
    struct Case {
        const char* what;
        R2ClientSettings keys;
        const char* key;
        std::optional<std::string> content;  // or the error
        std::optional<Error> error;
        std::size_t requests;  // GETs of the streaming read (each key tried without a fingerprint is a GET)
    };
    // The request counts show how a key is found. Without a fingerprint the current key is tried
    // first, and its failure costs a second GET for the earlier one, hence 2. With a fingerprint
    // one GET settles it: "foreign" is refused after 1 although "old pass" is in the ring and
    // would open it. With no key at all there is still 1, as the marker is learned from the
    // answer.
    const Case cases[] = {
        {"current key, named", ring(true, "pass", {"old pass"}), "current", "hello", {}, 1},
        {"earlier key, named", ring(true, "pass", {"old pass"}), "old-named", "from before", {}, 1},
        {"earlier key, unnamed: tried after the current", ring(true, "pass", {"old pass"}), "old-unnamed",
         "from before", {}, 2},
        {"encryption off still opens sealed objects", ring(false, "pass", {"old pass"}), "old-unnamed", "from before",
         {}, 2},
        {"encryption off serves plain objects", ring(false, "pass", {}), "plain", "clear text", {}, 1},
        {"no key opens it", ring(true, "pass", {}), "old-unnamed", std::nullopt, crypto::wrongKeyError(), 1},
        {"a key this ring does not have", ring(true, "pass", {"old pass"}), "foreign", std::nullopt,
         crypto::wrongKeyError(), 1},
        {"named key but tag fails", ring(true, "pass", {}), "tampered", std::nullopt, crypto::damagedError(), 1},
        {"shorter than the stored form", ring(true, "pass", {}), "short", std::nullopt, crypto::damagedError(), 1},
        {"plain while encryption is on", ring(true, "pass", {}), "plain", std::nullopt, crypto::notEncryptedError(),
         1},
        {"sealed with encryption off and no key", ring(false, "", {}), "current", std::nullopt,
         crypto::wrongKeyError(), 1},
    };
    auto dir = test::makeTempDirectory("ring");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        R2Client client(c.keys, fake, std::make_shared<FixedClock>());
        auto buffer = client.getObject(c.key);
        // Taken after the whole-buffer read, so the difference below counts the GETs of the
        // streaming read by itself.
        const std::size_t before = fake->requests().size();
        auto streamed = client.getObjectToFile(c.key, dir / "out");
        if (c.content) {
            ASSERT_TRUE(buffer.ok()) << buffer.error().description;
            EXPECT_EQ(std::string(buffer->data.begin(), buffer->data.end()), *c.content);
            ASSERT_TRUE(streamed.ok()) << streamed.error().description;
            auto written = fileio::readFile(dir / "out").value();
            EXPECT_EQ(std::string(written.begin(), written.end()), *c.content);
        } else {
            EXPECT_EQ(buffer.error(), *c.error);
            EXPECT_EQ(streamed.error(), *c.error);
        }
        EXPECT_EQ(fake->requests().size() - before, c.requests);
        // Removes the output of a read that succeeded; for a refused read there is no such file
        // and the call does nothing. What is left afterwards can then be nothing but a leftover
        // temporary file, and the next case starts with an empty directory.
        std::filesystem::remove(dir / "out");
        EXPECT_TRUE(std::filesystem::is_empty(dir));  // nothing left behind by a refused or retried read
    }

    // A range of a sealed object is asked again whole: it opens only whole.
    R2Client plain(ring(false, "pass", {}), fake, std::make_shared<FixedClock>());
    // The tag covers the whole object, so two bytes of it could not be verified. The caller gets
    // all of "hello" with isPartial false and has to cut the range out itself.
    auto opened = plain.getObject("current", "bytes=0-1");
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->data, bytes("hello"));
    EXPECT_FALSE(opened->isPartial);
    R2Client sealing(ring(true, "pass", {}), fake, std::make_shared<FixedClock>());
    ASSERT_TRUE(sealing.getObjectToFile("current", dir / "out", std::string("bytes=0-1")).ok());
    // The last request is the one whose body was opened, and it must carry no Range.
    EXPECT_FALSE(fake->requests().back().header("Range").has_value());
}

TEST(R2ClientRequests, FailedEncryptedDownloadLeavesNothingBehind) {
    crypto::CryptoManager crypto("pass", "b");
    auto sealed = crypto.encrypt(std::vector<std::uint8_t>(50000, 7)).value();
    sealed[30000] ^= 1;
    // `sealed` is captured by reference, so flipping the bit back further down changes what the
    // same fake serves. No fingerprint is sent, which is why the failed tag is reported as a wrong
    // key and not as damage.
    auto fake = std::make_shared<FakeHttpTransport>([&](const RecordedRequest&) -> Result<net::TransportResponse> {
        return FakeHttpTransport::answer(200, std::string(sealed.begin(), sealed.end()),
                                         {{"x-amz-meta-encrypted", "aes-gcm-256"}});
    });
    R2Client client(settings(true), fake, std::make_shared<FixedClock>());
    auto dir = test::makeTempDirectory("download");
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "file", "old", 3).ok());
    // Nothing of a sealed object reaches an observer before its tag verified.
    std::atomic<int> handedOut{0};
    DownloadObserver observer;
    observer.begin = [&](const std::string&, std::uint64_t) {
        ++handedOut;
        return Status::success();
    };
    observer.written = [&](int, std::uint64_t, std::uint64_t) {
        ++handedOut;
        return Status::success();
    };
    observer.data = [&](std::span<const std::uint8_t>) {
        ++handedOut;
        return Status::success();
    };
    auto result = client.getObjectToFile("k", dir / "file", std::nullopt, &observer);
    EXPECT_EQ(result.error(), crypto::wrongKeyError());
    EXPECT_EQ(handedOut.load(), 0);
    EXPECT_EQ(fileio::readFile(dir / "file").value(), bytes("old"));
    // Counts the entries of the directory: the old file and nothing beside it. A temporary file
    // that was not cleaned up would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

    // Flipping the same bit again restores the sealed bytes. The number of callbacks depends on
    // how the content is cut into pieces, so the test asks for more than zero. bytesWritten counts
    // the opened content, 50000, and not the 50028 bytes that were stored.
    sealed[30000] ^= 1;
    auto good = client.getObjectToFile("k", dir / "file", std::nullopt, &observer);
    ASSERT_TRUE(good.ok());
    EXPECT_GT(handedOut.load(), 0);
    EXPECT_EQ(good->bytesWritten, 50000u);
    EXPECT_EQ(fileio::readFile(dir / "file").value(), std::vector<std::uint8_t>(50000, 7));
}

// A download file the disk refuses (full, or failing at the flush) is never put in place: the
// destination keeps what it had and no temporary file stays. An observer still gets the whole
// body, the result saying the file was not kept.
TEST(R2ClientRequests, ADownloadFileTheDiskRefusesIsNeverPutInPlace) {
    using Op = test::FaultyFileSystem::Operation;
    const std::string body(5000, 'b');
    auto fake = std::make_shared<FakeHttpTransport>([&](const RecordedRequest&) -> Result<net::TransportResponse> {
        return FakeHttpTransport::answer(200, body, {{"Content-Length", std::to_string(body.size())}});
    });
    const struct {
        const char* what;
        Op operation;
        int error;
    } cases[] = {{"disk full", Op::write, ENOSPC}, {"the flush fails", Op::sync, EIO}};
    for (const auto& c : cases) {
        for (bool observed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (observed ? ", observed" : ""));
            // New for each round, so a fault set in one does not carry over to the next. It is
            // declared ahead of the client, which gets its address and is destroyed first.
            test::FaultyFileSystem files;
            R2Client client(settings(), fake, std::make_shared<FixedClock>(), R2TransferLimits{}, nullptr, &files);
            auto dir = test::makeTempDirectory("download-refused");
            ASSERT_TRUE(fileio::writeFileAtomically(dir / "file", "old", 3).ok());
            std::string seen;
            DownloadObserver observer;
            observer.begin = [](const std::string&, std::uint64_t) { return Status::success(); };
            observer.data = [&](std::span<const std::uint8_t> piece) {
                seen.append(piece.begin(), piece.end());
                return Status::success();
            };
            files.fail(c.operation, c.error);
            // Without an observer the file is the whole purpose of the call, so losing it fails
            // the call with the disk's error code. With one, the bytes have reached somebody: the
            // call succeeds, `unkept` holds the disk's error and bytesWritten is 0, as nothing
            // stayed on disk.
            auto result = client.getObjectToFile("k", dir / "file", std::nullopt, observed ? &observer : nullptr);
            if (observed) {
                ASSERT_TRUE(result.ok()) << result.error().description;
                ASSERT_TRUE(result->unkept);
                EXPECT_EQ(result->unkept->code, c.error);
                EXPECT_EQ(result->bytesWritten, 0u);
                EXPECT_EQ(seen, body);
            } else {
                ASSERT_FALSE(result.ok());
                EXPECT_EQ(result.error().code, c.error);
            }
            EXPECT_EQ(fileio::readFile(dir / "file").value(), bytes("old"));
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
        }
    }
}

// A download whose connection drops in the middle fails with the transport's error and leaves the
// destination as it was, with nothing beside it; of a sealed one nothing reaches the observer.
TEST(R2ClientRequests, ADownloadBrokenOffInTheMiddleFailsAndLeavesNothingBehind) {
    crypto::CryptoManager crypto("pass", "b");
    const std::vector<std::uint8_t> content(50000, 7);
    for (bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        auto stored = sealed ? crypto.encrypt(content).value() : content;
        std::vector<std::pair<std::string, std::string>> headers;
        if (sealed) headers.emplace_back("x-amz-meta-encrypted", "aes-gcm-256");
        // The break at 30000 lies inside both bodies, 50000 bytes plain and 50028 sealed. In the
        // sealed case the client is left with a part that could not pass its tag, and it must
        // still report the broken connection and not a wrong key.
        auto fake = std::make_shared<FakeHttpTransport>([&](const RecordedRequest&) -> Result<net::TransportResponse> {
            return FakeHttpTransport::cutAnswer(200, std::string(stored.begin(), stored.end()), 30000, headers);
        });
        R2Client client(settings(sealed), fake, std::make_shared<FixedClock>());
        auto dir = test::makeTempDirectory("broken-off");
        ASSERT_TRUE(fileio::writeFileAtomically(dir / "file", "old", 3).ok());
        std::atomic<int> begun{0};
        DownloadObserver observer;
        observer.begin = [&](const std::string&, std::uint64_t) {
            ++begun;
            return Status::success();
        };
        observer.written = [](int, std::uint64_t, std::uint64_t) { return Status::success(); };
        observer.data = [](std::span<const std::uint8_t>) { return Status::success(); };
        auto result = client.getObjectToFile("k", dir / "file", std::nullopt, &observer);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), FakeHttpTransport::brokenOffError());
        EXPECT_EQ(begun.load(), sealed ? 0 : 1);  // a plain object's head went on before the break
        EXPECT_EQ(fileio::readFile(dir / "file").value(), bytes("old"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    }
}

// A cancel ends a transfer whatever it waits for: a bucket that holds its answer, or the pacing of
// an upload's body. Each wait here is bounded, so a cancel that never reaches the transfer shows as
// a transfer that ends without the cancel error.
TEST(R2ClientRequests, ACancelEndsADownloadOrAnUploadWhileItWaits) {
    auto dir = test::makeTempDirectory("cancelled");
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "file", "old", 3).ok());
    const std::string body(4000, 'u');
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "upload", body.data(), body.size()).ok());
    std::mutex mutex;
    std::condition_variable changed;
    // `underway` says that the transfer has reached its wait, `open` that the bucket may answer.
    // Both are guarded by `mutex` and announced through `changed`, because the test, the canceller
    // and the transfer's side touch them from different threads.
    bool underway = false;
    bool open = false;
    auto signalUnderway = [&] {
        std::lock_guard lock(mutex);
        underway = true;
        changed.notify_all();
    };
    auto limiter = std::make_shared<net::RateLimiter>();
    limiter->configure(net::RateLimiter::Mode::limited, 1000);  // the body takes seconds

    // Both transfers are reduced to a Status, so one loop can start, cancel and judge them alike.
    // They take the flag by pointer, and it has to live until the transfer has returned.
    struct Case {
        const char* name;
        std::function<Status(R2Client& client, const std::atomic<bool>* cancel)> transfer;
    };
    const Case cases[] = {
        {"download held by the bucket",
         [&](R2Client& client, const std::atomic<bool>* cancel) -> Status {
             GetConditions conditions;
             conditions.cancel = cancel;
             auto got = client.getObjectToFile("k", dir / "file", std::nullopt, nullptr, &conditions);
             return got.ok() ? Status::success() : Status(got.error());
         }},
        {"paced upload",
         [&](R2Client& client, const std::atomic<bool>* cancel) -> Status {
             PutConditions conditions;
             conditions.cancel = cancel;
             conditions.pacing = net::BodyPacing{limiter, [&](std::int64_t) { signalUnderway(); }};
             auto put = client.putObjectFromFile("k", dir / "upload", "text/plain", conditions);
             return put.ok() ? Status::success() : Status(put.error());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Both flags go back to false for each case. With `underway` left over from the
            // download, the canceller would raise the flag before the upload had begun to wait.
            std::lock_guard lock(mutex);
            underway = open = false;
        }
        // Its own fake each: the destructor waits for a held answer, which the case lets go.
        auto fake = std::make_shared<FakeHttpTransport>([&](const RecordedRequest&) -> Result<net::TransportResponse> {
            // Called before the lock below is taken: signalUnderway locks the same mutex, which is
            // not recursive, so the other order would block this thread on itself.
            signalUnderway();
            std::unique_lock lock(mutex);
            // The predicate is checked before the first wait and after each wake-up, so a release
            // that came early is not lost and a spurious wake-up does not let the answer go.
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
            return FakeHttpTransport::answer(200, "answered after all", {{"ETag", "\"e\""}});
        });
        R2Client client(settings(), fake, std::make_shared<FixedClock>());
        std::atomic<bool> cancel{false};
        // Waits until the transfer is under way, so the cancel meets a transfer that is already
        // waiting and not one that has yet to start. If the signal does not come within 30 seconds
        // the flag is raised anyway, and the thread can be joined.
        std::thread canceller([&] {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return underway; });
            cancel = true;
        });
        Status ended = c.transfer(client, &cancel);
        // The join and the release below come before the assertions on purpose. A failed ASSERT
        // returns from the test at once: a thread still joinable would end the process, and an
        // answer still held would keep the fake's destructor waiting for up to 30 seconds.
        canceller.join();
        {
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        }
        ASSERT_FALSE(ended.ok());
        EXPECT_EQ(ended.error(), net::cancelledError());
        EXPECT_EQ(fileio::readFile(dir / "file").value(), bytes("old"));
    }
}

TEST(R2ClientRequests, UploadsCarryLengthTypeAndMarker) {
    auto fake = std::make_shared<FakeHttpTransport>();
    R2Client client(settings(true), fake, std::make_shared<FixedClock>());
    // The leading slash is dropped and a trailing one added, giving "/b/new/". The content is
    // empty, but sealing adds 28 bytes to any content, so the body and its Content-Length are 28
    // and not 0.
    ASSERT_TRUE(client.createDirectory("/new").ok());
    auto r = fake->requests().back();
    EXPECT_EQ(r.path(), "/b/new/");
    EXPECT_EQ(r.body.size(), 28u);
    EXPECT_EQ(r.header("Content-Length"), "28");
    EXPECT_EQ(r.header("Content-Type"), "application/x-directory");
    EXPECT_EQ(r.header("x-amz-meta-encrypted"), "aes-gcm-256");
    EXPECT_EQ(r.header("x-amz-meta-key-fingerprint"), crypto::CryptoManager("pass", "b").fingerprint());
    // The text is anchored at both ends, by "SignedHeaders=" and by the comma that closes the
    // list, so one header more or less in the signature fails the check. The marker and the
    // fingerprint must be signed along with the rest.
    EXPECT_NE(r.header("Authorization")->find("SignedHeaders=content-length;content-type;host;x-amz-content-sha256;"
                                              "x-amz-date;x-amz-meta-encrypted;x-amz-meta-key-fingerprint,"),
              std::string::npos);
    expectSignedAsSent(r);

    // With encryption on and no key to seal with, nothing goes out at all.
    auto keyless = settings(true);
    // An earlier passphrase opens old objects but does not seal new ones. With the current one
    // empty, both uploads must fail before a request goes out; falling back to the earlier key, or
    // to a plain upload, would store the object in a way the settings did not ask for.
    keyless.encryptionPassphrase.clear();
    keyless.previousEncryptionPassphrases = {"pass"};
    R2Client refusing(keyless, fake, std::make_shared<FixedClock>());
    const auto sentBefore = fake->requests().size();
    EXPECT_EQ(refusing.putObject("k", bytes("x"), "text/plain").error(), crypto::noKeyError());
    auto dir = test::makeTempDirectory("keyless");
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "f", "x", 1).ok());
    EXPECT_EQ(refusing.putObjectFromFile("k", dir / "f", "text/plain").error(), crypto::noKeyError());
    EXPECT_EQ(fake->requests().size(), sentBefore);

    // The service's error code goes into the message when the body can be read. The second answer
    // is not XML, nor even valid UTF-8, and none of it may reach the message, which falls back to
    // the HTTP status.
    fake->setHandler([](const RecordedRequest&) -> Result<net::TransportResponse> {
        return FakeHttpTransport::answer(403, "<Error><Code>AccessDenied</Code></Error>");
    });
    EXPECT_EQ(client.putObject("k", bytes("x"), "text/plain").error(),
              (Error{"VelmoraR2", 403, "Failed to upload: AccessDenied"}));
    fake->setHandler([](const RecordedRequest&) -> Result<net::TransportResponse> {
        return FakeHttpTransport::answer(500, "\xff\xfe");
    });
    EXPECT_EQ(client.putObject("k", bytes("x"), "text/plain").error(), (Error{"VelmoraR2", 500, "Failed to upload: HTTP 500"}));
}

// A scripted multipart service: records parts, fails the chosen part number.
struct MultipartScript {
    // Held through a whole call, since parts can be on their way at the same time. The tests read
    // the fields without it, once the client's call has returned.
    std::mutex mutex;
    // Ordered by part number, so walking the map gives the object's bytes in order however the
    // parts arrived. A copied part holds the text of its range instead of content.
    std::map<int, std::vector<std::uint8_t>> parts;
    int failPart = 0;
    bool completed = false;
    bool aborted = false;
    std::map<std::string, std::string> createHeaders;
    std::map<std::string, std::string> completeHeaders;
    bool refuseCompletion = false;  // answer the completion 412, as for a condition that failed

    // Plays the service by method and query: "uploads=" starts an upload, a PUT with the upload's
    // id stores a part, a POST with the id completes it and a DELETE with the id aborts it. HEAD
    // describes a 2500-byte copy source. Anything else, such as a single PUT, gets a plain 200 and
    // leaves no trace in the fields.
    Result<net::TransportResponse> operator()(const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        std::string q = r.query();
        if (r.method == "POST" && q == "uploads=") {
            for (const auto& [k, v] : r.headers) createHeaders[text::toLowerAscii(k)] = v;
            return FakeHttpTransport::answer(200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId>"
                                                  "</InitiateMultipartUploadResult>");
        }
        if (r.method == "PUT" && q.find("uploadId=U1") != std::string::npos) {
            // "partNumber=" is 11 characters long, so the number starts 11 after the match, and
            // stoi stops at the "&" behind it: "partNumber=3&uploadId=U1" gives 3. A part that is
            // made to fail is not recorded.
            int number = std::stoi(q.substr(q.find("partNumber=") + 11));
            if (number == failPart) return FakeHttpTransport::answer(500, "<Error><Code>InternalError</Code></Error>");
            if (auto source = r.header("x-amz-copy-source-range")) {
                parts[number] = bytes(*source);
                return FakeHttpTransport::answer(200, "<CopyPartResult><ETag>\"c" + std::to_string(number) +
                                                          "\"</ETag></CopyPartResult>");
            }
            parts[number] = r.body;
            return FakeHttpTransport::answer(200, "", {{"ETag", "\"e" + std::to_string(number) + "\""}});
        }
        if (r.method == "POST" && q == "uploadId=U1") {
            for (const auto& [k, v] : r.headers) completeHeaders[text::toLowerAscii(k)] = v;
            if (refuseCompletion) {
                return FakeHttpTransport::answer(412, "<Error><Code>PreconditionFailed</Code></Error>");
            }
            completed = true;
            // The ETag carries the number of parts received, so a test can tell from the value a
            // call returns how many there were. Its quotes are XML entities, which the client has
            // to decode and then strip.
            return FakeHttpTransport::answer(200, "<CompleteMultipartUploadResult><ETag>&quot;m-" +
                                                      std::to_string(parts.size()) +
                                                      "&quot;</ETag></CompleteMultipartUploadResult>");
        }
        if (r.method == "DELETE" && q == "uploadId=U1") {
            aborted = true;
            return FakeHttpTransport::answer(204);
        }
        if (r.method == "HEAD") {
            return FakeHttpTransport::answer(200, "", {{"Content-Length", "2500"}, {"Content-Type", "video/mp4"},
                                                       {"ETag", "\"src\""}, {"x-amz-meta-encrypted", "aes-gcm-256"}});
        }
        return FakeHttpTransport::answer(200);
    }
};

// Shrinks the limits so that small bodies are split: 2000 bytes go up in parts of 300, and a
// 2500-byte object is copied in ranges of 1000. Limits not set here keep their defaults.
R2TransferLimits smallLimits() {
    R2TransferLimits limits;
    limits.multipartThreshold = 1000;
    limits.minimumPartSize = 300;
    limits.copyPartThreshold = 1000;
    limits.copyPartSize = 1000;
    return limits;
}

TEST(R2ClientMultipart, PartsAreEqualSignedWithTheirHashAndFormTheSingleUploadBytes) {
    std::vector<std::uint8_t> data(2000);
    // Multiplying by 7 gives a pattern that repeats after 256 bytes. Parts are 300 long, so
    // neighbouring parts start at different points of it, and swapped or repeated parts show up in
    // the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto dir = test::makeTempDirectory("multipart");
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "src", data.data(), data.size()).ok());

    for (bool encrypted : {false, true}) {
        auto script = std::make_shared<MultipartScript>();
        // The script contains a mutex and cannot be copied, so the handler is a small lambda
        // around the shared pointer. The test goes on reading the same object that the fake writes
        // to.
        auto fake = std::make_shared<FakeHttpTransport>([script](const RecordedRequest& r) { return (*script)(r); });
        R2Client client(settings(encrypted), fake, std::make_shared<FixedClock>(), smallLimits());
        ASSERT_TRUE(client.putObjectFromFile("big.bin", dir / "src", "application/octet-stream").ok());
        EXPECT_TRUE(script->completed);
        std::vector<std::uint8_t> stored;
        std::size_t expectedSize = data.size() + (encrypted ? 28 : 0);
        // Rounds up: 2000 bytes give 2299 / 300 = 7 parts, and the sealed 2028 give 2327 / 300 = 7
        // as well. The last part holds the remainder, 200 or 228 bytes, and is left out of the
        // size check in the loop.
        ASSERT_EQ(script->parts.size(), (expectedSize + 299) / 300);
        for (const auto& [number, part] : script->parts) {
            if (number < static_cast<int>(script->parts.size())) {
                EXPECT_EQ(part.size(), 300u);
            }
            stored.insert(stored.end(), part.begin(), part.end());
        }
        EXPECT_EQ(stored.size(), expectedSize);
        if (encrypted) {
            // The joined parts open as one sealed object, so the content is sealed once as a whole
            // and then cut, not sealed part by part. A reader need not know how the object was
            // uploaded.
            EXPECT_EQ(crypto::CryptoManager("pass", "b").decrypt(stored).value(), data);
            EXPECT_EQ(script->createHeaders["x-amz-meta-encrypted"], "aes-gcm-256");
        } else {
            EXPECT_EQ(stored, data);
        }
        for (const auto& r : fake->requests()) expectSignedAsSent(r);
        auto complete = fake->requests().back();
        EXPECT_NE(std::string(complete.body.begin(), complete.body.end())
                      .find("<Part><PartNumber>1</PartNumber><ETag>&quot;e1&quot;</ETag></Part>"),
                  std::string::npos);
    }
}

// A sealed body is sealed in memory for one PUT, so it goes in parts above a lower size than a
// plain one, which streams from its file.
TEST(R2ClientMultipart, ASealedBodyGoesInPartsSoonerThanAPlainOne) {
    std::vector<std::uint8_t> data(700, 3);
    auto dir = test::makeTempDirectory("sealed-limit");
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "src", data.data(), data.size()).ok());
    R2TransferLimits limits = smallLimits();
    // The 700 bytes lie between the two limits, above 500 for a sealed body and below the general
    // 1000. Sealed they are 728 bytes, which makes parts of 300, 300 and 128. The plain body goes
    // in a single PUT, which the script does not record, hence 0 parts.
    limits.sealedSinglePutLimit = 500;
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "sealed" : "plain");
        auto script = std::make_shared<MultipartScript>();
        auto fake = std::make_shared<FakeHttpTransport>([script](const RecordedRequest& r) { return (*script)(r); });
        R2Client client(settings(encrypted), fake, std::make_shared<FixedClock>(), limits);
        ASSERT_TRUE(client.putObjectFromFile("doc.bin", dir / "src", "application/octet-stream").ok());
        EXPECT_EQ(script->completed, encrypted);
        EXPECT_EQ(script->parts.size(), encrypted ? 3u : 0u);
    }
}

TEST(R2ClientMultipart, AFailedPartAbortsTheUpload) {
    std::vector<std::uint8_t> data(2000, 1);
    for (bool encrypted : {false, true}) {
        auto script = std::make_shared<MultipartScript>();
        script->failPart = 3;
        auto fake = std::make_shared<FakeHttpTransport>([script](const RecordedRequest& r) { return (*script)(r); });
        R2Client client(settings(encrypted), fake, std::make_shared<FixedClock>(), smallLimits());
        // putObject takes its body from memory and still goes in parts above the threshold. The
        // caller gets the error of the part that failed, not the outcome of the abort that follows
        // it.
        auto status = client.putObject("big.bin", data, "application/octet-stream");
        ASSERT_FALSE(status.ok()) << encrypted;
        EXPECT_EQ(status.error().code, 500);
        EXPECT_TRUE(script->aborted);
        EXPECT_FALSE(script->completed);
        // Parts still in flight when one failed have ended before the abort.
        EXPECT_EQ(fake->requests().back().method, "DELETE");
    }
}

TEST(R2ClientCopy, LargeObjectsAreCopiedInPartsWithTheirMetadata) {
    auto script = std::make_shared<MultipartScript>();
    auto fake = std::make_shared<FakeHttpTransport>([script](const RecordedRequest& r) { return (*script)(r); });
    R2Client client(settings(), fake, std::make_shared<FixedClock>(), smallLimits());
    ASSERT_TRUE(client.copyObject("a b.mp4", "c+d.mp4").ok());
    EXPECT_TRUE(script->completed);
    // 2500 bytes in ranges of 1000 make three parts: 0-999, 1000-1999 and a short last one,
    // 2000-2499. Range ends are inclusive, so the last byte is 2499.
    ASSERT_EQ(script->parts.size(), 3u);
    EXPECT_EQ(script->parts[1], bytes("bytes=0-999"));
    EXPECT_EQ(script->parts[3], bytes("bytes=2000-2499"));
    // A multipart copy starts a new object that takes over no metadata from its source, so the
    // client has to pass on what the HEAD reported. Encryption is off for this client, yet the
    // marker must go along: without it the sealed bytes would later be handed out as plain
    // content.
    EXPECT_EQ(script->createHeaders["content-type"], "video/mp4");
    EXPECT_EQ(script->createHeaders["x-amz-meta-encrypted"], "aes-gcm-256");
    for (const auto& r : fake->requests()) {
        if (r.header("x-amz-copy-source")) {
            EXPECT_EQ(r.header("x-amz-copy-source"), "b/a%20b.mp4");
        }
        expectSignedAsSent(r);
    }
    // No delete: the source stays.
    for (const auto& r : fake->requests()) EXPECT_NE(r.method, "DELETE");

    auto failing = std::make_shared<MultipartScript>();
    failing->failPart = 2;
    fake->setHandler([failing](const RecordedRequest& r) { return (*failing)(r); });
    // A move deletes its source after the copy has succeeded. Here part 2 fails, so the one DELETE
    // expected at the end is the abort of the upload, told apart by its query. A delete of the
    // source at this point would lose the object.
    EXPECT_EQ(client.moveObject("a b.mp4", "c.mp4").error(), (Error{"VelmoraR2", 500, "Failed to copy object"}));
    EXPECT_TRUE(failing->aborted);
    EXPECT_EQ(fake->requests().back().method, "DELETE");
    EXPECT_EQ(fake->requests().back().query(), "uploadId=U1");  // the abort, not a delete of the source
}

TEST(R2ClientRequests, AListingPageThatCannotBeReadFailsTheWholeListing) {
    // The first page is good; the second is one of these. The listing must fail, never come back
    // with the first page's objects only (or with none).
    const std::pair<const char*, std::string> badPages[] = {
        {"error document in a 200", "<Error><Code>InternalError</Code><Message>x</Message></Error>"},
        {"raw control character", "<ListBucketResult><Contents><Key>d/a\x01</Key></Contents></ListBucketResult>"},
        {"cut off", "<ListBucketResult><Contents><Key>d/b</Key></Contents><Conte"},
        {"empty body", ""},
        {"key that does not decode",
         "<ListBucketResult><Contents><Key>d/%E2%82</Key></Contents><EncodingType>url</EncodingType>"
         "</ListBucketResult>"},
    };
    for (const auto& [name, page] : badPages) {
        SCOPED_TRACE(name);
        std::string second = page;
        auto fake =
            std::make_shared<FakeHttpTransport>([second](const RecordedRequest& r) -> Result<net::TransportResponse> {
                if (r.query().find("continuation-token") == std::string::npos) {
                    return FakeHttpTransport::answer(
                        200,
                        "<ListBucketResult><Contents><Key>d/first</Key></Contents><IsTruncated>true</IsTruncated>"
                        "<NextContinuationToken>t</NextContinuationToken></ListBucketResult>");
                }
                return FakeHttpTransport::answer(200, second);
            });
        R2Client client(settings(), fake, std::make_shared<FixedClock>());
        auto listed = client.listObjects("d/", "/");
        ASSERT_FALSE(listed.ok());
        EXPECT_EQ(listed.error().domain, "VelmoraR2");
        // The service said 200, so 502 is the client's own code for an answer it cannot read. Two
        // requests in all show that such a page is not asked for again.
        EXPECT_EQ(listed.error().code, 502);
        EXPECT_EQ(fake->requests().size(), 2u);

        // From here on the bad page is the first and sole answer. hasObjectsUnder must fail on it
        // and not say false, which a caller would take for an empty folder.
        fake->setHandler([second](const RecordedRequest&) -> Result<net::TransportResponse> {
            return FakeHttpTransport::answer(200, second);
        });
        auto any = client.hasObjectsUnder("d/");
        ASSERT_FALSE(any.ok());
        EXPECT_EQ(any.error().code, 502);
        // Keys are asked for in URL encoding because XML cannot carry some of the characters a key
        // may contain. In the last bad page the key decodes to E2 82, the start of a three-byte
        // UTF-8 sequence with its end cut off.
        EXPECT_NE(fake->requests().back().query().find("encoding-type=url"), std::string::npos);
    }
}

TEST(R2ClientConditionalGet, NotModifiedLeavesTheDestinationAndTheObserverAlone) {
    auto fake = std::make_shared<FakeHttpTransport>([](const RecordedRequest& r) -> Result<net::TransportResponse> {
        if (r.header("If-None-Match") == "\"v2\"") return FakeHttpTransport::answer(304, "", {{"ETag", "\"v2\""}});
        return FakeHttpTransport::answer(200, "new", {{"ETag", "\"v2\""}, {"Content-Length", "3"}});
    });
    R2Client client(settings(), fake, std::make_shared<FixedClock>());
    auto dir = test::makeTempDirectory("conditional");
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "file", "old", 3).ok());
    int observed = 0;
    DownloadObserver observer;
    observer.begin = [&](const std::string&, std::uint64_t) {
        ++observed;
        return Status::success();
    };
    observer.data = [&](std::span<const std::uint8_t>) {
        ++observed;
        return Status::success();
    };

    // Conditions hold the bare tag: "v2" is sent with quotes around it, and the ETag comes back
    // without them. A 304 counts as success with notModified set, so the caller has to look at
    // that flag before it expects new content in the file.
    GetConditions current;
    current.ifNoneMatch = "v2";
    auto unchanged = client.getObjectToFile("k", dir / "file", std::nullopt, &observer, &current);
    ASSERT_TRUE(unchanged.ok()) << unchanged.error().description;
    EXPECT_TRUE(unchanged->notModified);
    EXPECT_EQ(unchanged->etag, "v2");
    EXPECT_EQ(unchanged->bytesWritten, 0u);
    EXPECT_EQ(observed, 0);
    EXPECT_EQ(fileio::readFile(dir / "file").value(), bytes("old"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    EXPECT_EQ(fake->requests().back().header("If-None-Match"), "\"v2\"");
    expectSignedAsSent(fake->requests().back());

    GetConditions stale;
    stale.ifNoneMatch = "v1";
    auto changed = client.getObjectToFile("k", dir / "file", std::nullopt, &observer, &stale);
    ASSERT_TRUE(changed.ok());
    EXPECT_FALSE(changed->notModified);
    EXPECT_EQ(changed->etag, "v2");
    EXPECT_GT(observed, 0);
    EXPECT_EQ(fileio::readFile(dir / "file").value(), bytes("new"));
}

TEST(R2ClientConditionalGet, FirstByteDeadlineGivesUpOnABucketThatDoesNotAnswer) {
    std::promise<void> gate;
    // Shared, because the handler waits on it again for the second download. Once the gate has
    // been opened it stays open, and later waits return at once.
    std::shared_future<void> opened = gate.get_future().share();
    auto fake = std::make_shared<FakeHttpTransport>([opened](const RecordedRequest&) -> Result<net::TransportResponse> {
        opened.wait();  // the bucket holds its answer until the test lets it go
        return FakeHttpTransport::answer(200, "late", {{"ETag", "\"v\""}});
    });
    R2Client client(settings(), fake, std::make_shared<FixedClock>());
    auto dir = test::makeTempDirectory("deadline");
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "file", "old", 3).ok());
    GetConditions conditions;
    conditions.ifNoneMatch = "v";
    conditions.firstByteTimeout = std::chrono::milliseconds(50);
    auto result = client.getObjectToFile("k", dir / "file", std::nullopt, nullptr, &conditions);
    // Opens the gate before the first ASSERT. If that assertion returned from the test with the
    // answer still held, the fake would be destroyed while its handler waited for a promise that
    // nobody could fulfil any more.
    gate.set_value();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), net::firstByteTimeoutError(std::chrono::milliseconds(50)));
    EXPECT_NE(result.error().description.find("did not answer"), std::string::npos);
    EXPECT_EQ(fileio::readFile(dir / "file").value(), bytes("old"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

    // With the bucket answering, a deadline lets the download through.
    conditions.firstByteTimeout = std::chrono::seconds(30);
    auto answered = client.getObjectToFile("k", dir / "file", std::nullopt, nullptr, &conditions);
    ASSERT_TRUE(answered.ok()) << answered.error().description;
    EXPECT_EQ(fileio::readFile(dir / "file").value(), bytes("late"));
}

TEST(R2ClientConditionalPut, ConditionsGoWithTheSinglePutAndTheEtagComesBack) {
    auto fake = std::make_shared<FakeHttpTransport>([](const RecordedRequest& r) -> Result<net::TransportResponse> {
        if (r.header("If-Match") == "\"stale\"") {
            return FakeHttpTransport::answer(412, "<Error><Code>PreconditionFailed</Code></Error>");
        }
        return FakeHttpTransport::answer(200, "", {{"ETag", "\"stored-1\""}});
    });
    auto dir = test::makeTempDirectory("conditional-put");
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "src", "data", 4).ok());
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        R2Client client(settings(encrypted), fake, std::make_shared<FixedClock>());
        PutConditions none;
        PutConditions matching;
        matching.ifMatch = "v1";
        PutConditions onlyNew;
        onlyNew.ifNoneMatchAny = true;
        struct Case {
            const PutConditions* conditions;
            const char* ifMatch;  // null: not sent
            const char* ifNoneMatch;
        };
        // One client call for each way a condition can be set: none, "replace this version" with
        // the tag in quotes, and "create only" with "*". A null stands for a header that must be
        // absent, which the lambda below turns into an empty optional to compare with.
        const Case cases[] = {{&none, nullptr, nullptr}, {&matching, "\"v1\"", nullptr}, {&onlyNew, nullptr, "*"}};
        auto header = [](const char* value) { return value ? std::optional<std::string>(value) : std::nullopt; };
        for (const auto& c : cases) {
            auto put = client.putObjectFromFile("k", dir / "src", "text/plain", *c.conditions);
            ASSERT_TRUE(put.ok()) << put.error().description;
            EXPECT_EQ(put.value(), "stored-1");
            auto sent = fake->requests().back();
            EXPECT_EQ(sent.header("If-Match"), header(c.ifMatch));
            EXPECT_EQ(sent.header("If-None-Match"), header(c.ifNoneMatch));
            expectSignedAsSent(sent);
        }
        PutConditions stale;
        stale.ifMatch = "stale";
        // The fake refuses the stale tag with 412, and the code has to reach the caller unchanged,
        // since it tells a lost race from other failures.
        auto refused = client.putObjectFromFile("k", dir / "src", "text/plain", stale);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().domain, "VelmoraR2");
        EXPECT_EQ(refused.error().code, 412);
    }
}

TEST(R2ClientConditionalPut, MultipartUploadsCarryTheConditionsOnCompletion) {
    std::vector<std::uint8_t> data(2000, 3);
    auto dir = test::makeTempDirectory("conditional-multipart");
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "src", data.data(), data.size()).ok());
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "accepted");
        auto script = std::make_shared<MultipartScript>();
        script->refuseCompletion = refuse;
        auto fake = std::make_shared<FakeHttpTransport>([script](const RecordedRequest& r) { return (*script)(r); });
        R2Client client(settings(), fake, std::make_shared<FixedClock>(), smallLimits());
        PutConditions matching;
        matching.ifMatch = "v1";
        auto put = client.putObjectFromFile("big.bin", dir / "src", "application/octet-stream", matching);
        // The condition belongs to the completion because that is the request which puts the
        // object in place. Checked when the upload starts, it would miss a change made while the
        // parts were being sent. An absent header reads as an empty text here and fails the
        // comparison.
        EXPECT_EQ(script->completeHeaders["if-match"], "\"v1\"");
        EXPECT_FALSE(script->createHeaders.contains("if-match"));
        for (const auto& r : fake->requests()) {
            if (r.method == "PUT") {
                EXPECT_FALSE(r.header("If-Match").has_value());
            }
            expectSignedAsSent(r);
        }
        if (refuse) {
            ASSERT_FALSE(put.ok());
            EXPECT_EQ(put.error().code, 412);
            // A refused completion leaves the parts stored at the service, so the upload still has
            // to be aborted.
            EXPECT_TRUE(script->aborted);
        } else {
            ASSERT_TRUE(put.ok()) << put.error().description;
            // 2000 bytes in parts of 300 make 7 parts, and the script puts that number into the
            // ETag. The value is that of the completion, without its quotes, and not that of a
            // single part.
            EXPECT_EQ(put.value(), "m-7");
            EXPECT_FALSE(script->aborted);
        }
    }
}

TEST(R2ClientConnection, ReportsSettingsAsTextAndRefusalsAsErrorsWithoutTheAnswersXml) {
    auto fake = std::make_shared<FakeHttpTransport>([](const RecordedRequest&) -> Result<net::TransportResponse> {
        return FakeHttpTransport::answer(
            403, "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The signature does not "
                 "match</Message><StringToSign>AWS4-HMAC-SHA256\n20250101T000000Z</StringToSign>"
                 "<CanonicalRequest>GET\n/b\n</CanonicalRequest></Error>");
    });
    R2Client client(settings(), fake, std::make_shared<FixedClock>());
    // The service's refusal is an error with its code and message, none of the signing material.
    EXPECT_EQ(client.testConnection().error(),
              (Error{"VelmoraR2", 403, "Failed to list objects: SignatureDoesNotMatch: The signature does not match"}));
    // Asks for one key at most, as the test needs an accepted request and not the bucket's
    // content.
    EXPECT_EQ(fake->requests().back().query(), "list-type=2&max-keys=1");
    fake->setHandler([](const RecordedRequest&) -> Result<net::TransportResponse> {
        return FakeHttpTransport::answer(502, "<html><body>Bad gateway</body></html>");
    });
    EXPECT_EQ(client.testConnection().error(), (Error{"VelmoraR2", 502, "Failed to list objects: HTTP 502"}));

    // Incomplete settings are not an Error: the call succeeds with a message meant for the user.
    // Operations on objects with the same unusable endpoint do fail, with code 1, because they
    // have no result to give back.
    auto noKeys = settings();
    noKeys.secretAccessKey.clear();
    EXPECT_EQ(R2Client(noKeys, fake).testConnection()->message, "Missing required Cloudflare R2 credentials.");
    auto noEndpoint = settings();
    noEndpoint.endpointUrl.reset();
    R2Client unusable(noEndpoint, fake);
    EXPECT_EQ(unusable.testConnection()->message, "Invalid endpoint or bucket name.");
    EXPECT_EQ(unusable.deleteObject("k").error(), (Error{"VelmoraR2", 1, "Invalid R2 URL"}));
    EXPECT_EQ(unusable.listObjects("", "/").error(), (Error{"VelmoraR2", 1, "Invalid R2 URL"}));

    // A bucket with nothing in it still counts as connected; what matters is a listing that can be
    // read.
    fake->setHandler([](const RecordedRequest&) -> Result<net::TransportResponse> {
        return FakeHttpTransport::answer(200, "<ListBucketResult/>");
    });
    EXPECT_EQ(client.testConnection()->message, "Successfully connected to R2 bucket 'b'!");
    fake->setHandler([](const RecordedRequest&) -> Result<net::TransportResponse> {
        // An error of the transport passes through with its own domain and code, so a caller can
        // tell a connection that failed from a service that refused.
        return Error{"curl", 7, "Couldn't connect to server"};
    });
    EXPECT_EQ(client.testConnection().error(), (Error{"curl", 7, "Couldn't connect to server"}));
}

// The part after the last dot decides, whatever its case: "IMG.JPG" is a JPEG and "archive.tar.gz"
// is judged by "gz" alone. A dot in a folder name does not count, so "d.x/noext" has no extension.
// A name without an extension, or with one the table lacks such as "htm", gets
// application/octet-stream.
TEST(R2ClientMimeType, FollowsTheExtensionTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"IMG.JPG", "image/jpeg"},         {"a/b.jpeg", "image/jpeg"},       {"notes.md", "text/plain"},
        {"x.txt", "text/plain"},           {"archive.tar.gz", "application/octet-stream"},
        {"Makefile", "application/octet-stream"}, {"page.htm", "application/octet-stream"},
        {"page.html", "text/html"},        {"d.x/noext", "application/octet-stream"},
        {"v.MOV", "video/quicktime"},      {"s.svg", "image/svg+xml"},      {"a.json", "application/json"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(R2Client::mimeType(name), type) << name;
}

}  // namespace
}  // namespace velmora::r2
