/*
 * Checks the encrypted form of file contents and the keys behind it. A passphrase and a bucket
 * name, used as salt, determine the key of a CryptoManager, which turns plaintext into a 12-byte
 * nonce, the ciphertext and a 16-byte tag. encrypt and decrypt work on whole buffers; beginSeal
 * and beginOpen do the same in pieces through update and finish, and both ways must agree on the
 * stored bytes. Other tests hold the key derivation against a published vector, check which keys a
 * KeyRing offers and in what order, and exchange files with a Python program.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <random>
#include <string>

#include "core/crypto/CryptoManager.h"
#include "core/crypto/KeyRing.h"
#include "core/crypto/Sha256.h"
#include "core/util/FileIO.h"
#include "support/TestEnvironment.h"

namespace velmora::crypto {
namespace {

// Takes two digits per byte, so "f0" gives 240; an odd digit at the end is ignored.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on every
// run and a failure can be repeated.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(generator());
    return out;
}

TEST(Hkdf, MatchesRfc5869TestCase1) {
    auto ikm = fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    auto salt = fromHex("000102030405060708090a0b0c");
    auto info = fromHex("f0f1f2f3f4f5f6f7f8f9");
    // 42 bytes are more than one SHA-256 output of 32, so the expansion needs a second round of
    // which 10 bytes are used.
    auto okm = CryptoManager::hkdfSha256(ikm, salt, info, 42);
    ASSERT_TRUE(okm.ok());
    EXPECT_EQ(Sha256::hex(okm.value()),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(StoredForm, IsNoncePlusCiphertextPlusTagWithFreshNonces) {
    CryptoManager crypto("passphrase", "bucket");
    // The sizes include empty input and both sides of 16 bytes. There is no padding: 0 bytes are
    // stored as 28 and 17 as 45.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        auto plain = randomBytes(size, static_cast<unsigned>(size));
        auto first = crypto.encrypt(plain);
        auto second = crypto.encrypt(plain);
        ASSERT_TRUE(first.ok() && second.ok());
        EXPECT_EQ(first->size(), size + 28);
        // The nonce is the first 12 bytes. It must differ between two calls with the same
        // plaintext, so equal contents do not look equal once stored.
        EXPECT_NE(std::vector<std::uint8_t>(first->begin(), first->begin() + 12),
                  std::vector<std::uint8_t>(second->begin(), second->begin() + 12));
        EXPECT_EQ(crypto.decrypt(first.value()).value(), plain);
        EXPECT_EQ(crypto.decrypt(second.value()).value(), plain);
    }
}

TEST(StoredForm, RejectsShortDamagedAndForeignInput) {
    CryptoManager crypto("passphrase", "bucket");
    auto sealed = crypto.encrypt(bytes("some file contents")).value();

    // 27 is one byte less than nonce and tag need together, so the size error comes before any
    // authentication.
    auto tooShort = crypto.decrypt(std::vector<std::uint8_t>(27, 0));
    ASSERT_FALSE(tooShort.ok());
    EXPECT_EQ(tooShort.error(), incorrectParameterSizeError());

    // One flipped bit in each part: bit 0 is in the nonce, bit 99 is bit 3 of byte 12, the first
    // ciphertext byte, and the last bit belongs to the tag.
    for (std::size_t bit : {std::size_t{0}, std::size_t{12 * 8 + 3}, sealed.size() * 8 - 1}) {
        auto damaged = sealed;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        auto opened = crypto.decrypt(damaged);
        ASSERT_FALSE(opened.ok()) << bit;
        EXPECT_EQ(opened.error(), authenticationFailureError());
    }

    CryptoManager otherBucket("passphrase", "other-bucket");
    EXPECT_EQ(otherBucket.decrypt(sealed).error(), authenticationFailureError());
    // The passphrase is used as typed; a leading blank is not trimmed and gives another key.
    CryptoManager blanks(" passphrase", "bucket");
    EXPECT_EQ(blanks.decrypt(sealed).error(), authenticationFailureError());
    // Composed and decomposed forms of the same letter are different key material.
    CryptoManager composed("caf\xC3\xA9", "bucket");
    CryptoManager decomposed("cafe\xCC\x81", "bucket");
    EXPECT_EQ(decomposed.decrypt(composed.encrypt(bytes("x")).value()).error(), authenticationFailureError());

    // These 44 bytes are long enough to pass the size check, so unencrypted data is recognised by
    // the failed tag and not by its length.
    auto plainUpload = bytes("plain bytes written before encryption was on");
    EXPECT_EQ(crypto.decrypt(plainUpload).error(), authenticationFailureError());
}

TEST(StoredForm, StreamingSealAndOpenMatchTheWholeBufferForm) {
    CryptoManager crypto("passphrase", "bucket");
    auto plain = randomBytes(100000, 7);
    auto sealer = crypto.beginSeal();
    ASSERT_TRUE(sealer.ok());
    // The nonce is known before the first update and has to come first in the stored bytes.
    std::vector<std::uint8_t> stored(sealer->nonce().begin(), sealer->nonce().end());
    for (std::size_t offset = 0; offset < plain.size();) {
        // Gives uneven pieces that start at 1, 2, 4 and 8 bytes and never exceed 4099 or what is
        // left, so piece borders do not line up with cipher blocks.
        std::size_t n = std::min<std::size_t>(plain.size() - offset, 1 + offset % 4099);
        std::vector<std::uint8_t> out(n);
        ASSERT_TRUE(sealer->update({plain.data() + offset, n}, out.data()).ok());
        stored.insert(stored.end(), out.begin(), out.end());
        offset += n;
    }
    // The tag depends on all the pieces, so it exists only after the last update and goes at the
    // end.
    auto tag = sealer->finish();
    ASSERT_TRUE(tag.ok());
    stored.insert(stored.end(), tag->begin(), tag->end());
    EXPECT_EQ(crypto.decrypt(stored).value(), plain);

    // Opening in pieces of every awkward size, including pieces smaller than the held-back tag.
    for (std::size_t piece : {1u, 5u, 16u, 17u, 4096u}) {
        auto opener = crypto.beginOpen();
        // update appends to this buffer, so it is declared outside the loop. With pieces of 1 or 5
        // bytes even the nonce arrives split over several calls.
        std::vector<std::uint8_t> out;
        for (std::size_t offset = 0; offset < stored.size(); offset += piece) {
            ASSERT_TRUE(opener.update({stored.data() + offset, std::min(piece, stored.size() - offset)}, out).ok());
        }
        ASSERT_TRUE(opener.finish().ok()) << piece;
        EXPECT_EQ(out, plain) << piece;
    }
    auto damaged = stored;
    damaged[50000] ^= 1;
    auto opener = crypto.beginOpen();
    std::vector<std::uint8_t> out;
    // Byte 50000 lies in the ciphertext, yet update succeeds; the damage shows only in finish.
    // Plaintext handed out earlier must not be relied on until finish has succeeded.
    ASSERT_TRUE(opener.update(damaged, out).ok());
    EXPECT_EQ(opener.finish().error(), authenticationFailureError());
    auto shortOpener = crypto.beginOpen();
    // update cannot know that no more bytes will follow, so input that is too short is reported by
    // finish.
    ASSERT_TRUE(shortOpener.update(std::vector<std::uint8_t>(27, 1), out).ok());
    EXPECT_EQ(shortOpener.finish().error(), incorrectParameterSizeError());
}

// Runs the independent peer; returns its exit status.
int runPeer(const char* mode, const std::string& passphrase, const std::string& salt, const std::filesystem::path& in,
            const std::filesystem::path& out) {
    ::setenv("VELMORA_PEER_PASSPHRASE", passphrase.c_str(), 1);
    // The single quotes keep blanks in the paths and the salt together, so neither may contain a
    // single quote itself. The passphrase goes through the environment and stays out of the
    // command line.
    std::string command = std::string("python3 '") + VELMORA_SOURCE_DIR + "/tests/core/crypto/gcm_peer.py' " + mode +
                          " '" + salt + "' '" + in.string() + "' '" + out.string() + "'";
    int status = std::system(command.c_str());
    ::unsetenv("VELMORA_PEER_PASSPHRASE");
    // -1 means the command did not end normally, which keeps it apart from an exit status of the
    // peer.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fingerprint names a key without giving it away: the same passphrase and bucket give the same
// one, anything else another; the ring counts a passphrase once and tries the current key first.
TEST(KeyRingTest, FingerprintsNameKeysAndTheRingOrdersThem) {
    CryptoManager a("phrase", "bucket");
    EXPECT_EQ(a.fingerprint().size(), 16u);
    EXPECT_EQ(a.fingerprint(), CryptoManager("phrase", "bucket").fingerprint());
    EXPECT_NE(a.fingerprint(), CryptoManager("phrase", "other").fingerprint());
    EXPECT_NE(a.fingerprint(), CryptoManager("phrase ", "bucket").fingerprint());

    // The earlier passphrases are given oldest first. "now" is already the current one and "older"
    // appears twice, so three keys remain out of five texts.
    KeyRing ring("now", {"oldest", "older", "now", "older"}, "bucket");
    ASSERT_EQ(ring.size(), 3u);
    ASSERT_NE(ring.current(), nullptr);
    // An empty fingerprint means the key is not known: all keys are offered, the current one first
    // and then the earlier ones from newest to oldest.
    auto order = ring.candidates("");
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0]->fingerprint(), CryptoManager("now", "bucket").fingerprint());
    EXPECT_EQ(order[1]->fingerprint(), CryptoManager("older", "bucket").fingerprint());
    EXPECT_EQ(order[2]->fingerprint(), CryptoManager("oldest", "bucket").fingerprint());
    auto named = ring.candidates(CryptoManager("oldest", "bucket").fingerprint());
    ASSERT_EQ(named.size(), 1u);
    // Compares pointers: the ring hands out the same key object and not a copy.
    EXPECT_EQ(named[0], order[2]);
    // A fingerprint the ring does not hold gives no candidates; it does not fall back to trying
    // them all.
    EXPECT_TRUE(ring.candidates("ffffffffffffffff").empty());

    // Without a current passphrase there is no current key, but earlier ones are still offered for
    // opening.
    KeyRing earlierOnly("", {"old"}, "bucket");
    EXPECT_EQ(earlierOnly.current(), nullptr);
    EXPECT_EQ(earlierOnly.candidates("").size(), 1u);
}

TEST(StoredFormInteroperation, PythonCryptographyOpensWhatWeSealAndWeOpenWhatItSeals) {
    auto dir = test::makeTempDirectory("gcm-peer");
    // Blanks and a letter outside ASCII make sure both sides derive the key from the same bytes.
    const std::string passphrase = "correct horse \xC3\xA9 battery";
    const std::string salt = "my-bucket";
    CryptoManager crypto(passphrase, salt);
    for (std::size_t size : {0u, 1u, 70000u}) {
        auto plain = randomBytes(size, 11);
        auto sealed = crypto.encrypt(plain).value();
        ASSERT_TRUE(fileio::writeFileAtomically(dir / "ours.bin", sealed.data(), sealed.size()).ok());
        // Both directions are needed: a mistake made alike in encrypt and decrypt would cancel out
        // in a round trip of our own.
        ASSERT_EQ(runPeer("open", passphrase, salt, dir / "ours.bin", dir / "opened.bin"), 0) << size;
        EXPECT_EQ(fileio::readFile(dir / "opened.bin").value(), plain);

        ASSERT_TRUE(fileio::writeFileAtomically(dir / "plain.bin", plain.data(), plain.size()).ok());
        ASSERT_EQ(runPeer("seal", passphrase, salt, dir / "plain.bin", dir / "theirs.bin"), 0);
        auto theirs = fileio::readFile(dir / "theirs.bin").value();
        EXPECT_EQ(theirs.size(), size + 28);
        EXPECT_EQ(crypto.decrypt(theirs).value(), plain);
    }
    // A different salt on their side does not open ours.
    auto sealed = crypto.encrypt(bytes("x")).value();
    ASSERT_TRUE(fileio::writeFileAtomically(dir / "ours.bin", sealed.data(), sealed.size()).ok());
    // Expects exactly 1, so a peer that was killed, which gives -1, does not pass for one that
    // refused the data.
    EXPECT_EQ(runPeer("open", passphrase, "other-bucket", dir / "ours.bin", dir / "opened.bin"), 1);
}

}  // namespace
}  // namespace velmora::crypto
