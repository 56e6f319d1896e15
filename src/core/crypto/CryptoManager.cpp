/*
 * Derives an AES-256-GCM key from a passphrase and a salt, and encrypts or decrypts with it,
 * either piece by piece or as whole buffers. The stored form is nonce, ciphertext, tag: an Opener
 * takes it as one stream, while a Sealer yields only ciphertext and leaves placing the nonce and
 * tag to its caller, as encrypt() does. Both take any number of update() calls and then one
 * finish(). A failed key derivation is kept in the manager and returned by the later operations
 * instead.
 */
#include "core/crypto/CryptoManager.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "core/crypto/Sha256.h"

namespace velmora::crypto {
namespace {

// Goes into the key derivation, so changing one character gives every passphrase another key and
// existing data no longer opens.
constexpr std::string_view kInfo = "Velmora-Storage-Encryption-Key-v1";

// OpenSSL queues errors per thread. The oldest one goes into the message and the rest are dropped,
// so that they do not turn up in the report of a later, unrelated failure.
Error primitiveError(const char* what) {
    std::string description = std::string("Cipher failure: ") + what;
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        description += " (" + std::string(buffer) + ")";
    }
    ERR_clear_error();
    return Error{kCipherErrorDomain, kPrimitiveFailure, description};
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Runs the cipher over `in` in pieces that fit its int length parameter.
bool cipherUpdate(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> in, std::uint8_t* out, bool encrypt) {
    // 1 GiB stays below the largest int, so the cast below cannot go negative. An input of 2.5 GiB
    // runs as pieces of 1, 1 and 0.5 GiB.
    constexpr std::size_t kStep = 1u << 30;
    std::size_t done = 0;
    while (done < in.size()) {
        int length = static_cast<int>(std::min(kStep, in.size() - done));
        int written = 0;
        int ok = encrypt ? EVP_EncryptUpdate(context, out + done, &written, in.data() + done, length)
                         : EVP_DecryptUpdate(context, out + done, &written, in.data() + done, length);
        // GCM works as a stream cipher and gives one byte out for each byte in, so any other count
        // is a failure.
        if (ok != 1 || written != length) return false;
        done += static_cast<std::size_t>(length);
    }
    return true;
}

// Null on failure. No nonce length is set, so OpenSSL reads GCM's default of 12 bytes from
// `nonce`, and AES-256 reads 32 bytes from `key`.
CipherContext newGcmContext(const std::uint8_t* key, const std::uint8_t* nonce, bool encrypt) {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return nullptr;
    int ok = encrypt ? EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, nonce)
                     : EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, nonce);
    return ok == 1 ? std::move(context) : nullptr;
}

}  // namespace

Error incorrectParameterSizeError() {
    return Error{kCipherErrorDomain, kIncorrectParameterSize, "Incorrect parameter size"};
}

Error authenticationFailureError() {
    return Error{kCipherErrorDomain, kAuthenticationFailure, "Authentication failure"};
}

Result<std::vector<std::uint8_t>> CryptoManager::hkdfSha256(std::span<const std::uint8_t> ikm,
                                                           std::span<const std::uint8_t> salt,
                                                           std::span<const std::uint8_t> info, std::size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return primitiveError("HKDF unavailable");
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can go at once.
    EVP_KDF_free(kdf);
    if (!context) return primitiveError("HKDF context");
    // OpenSSL wants non-null pointers even for empty inputs.
    static const std::uint8_t kEmpty = 0;
    // The cast is needed because the OSSL_PARAM constructors take non-const pointers, although the
    // derivation only reads these inputs.
    auto pointer = [](std::span<const std::uint8_t> s) {
        return const_cast<std::uint8_t*>(s.empty() ? &kEmpty : s.data());
    };
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, pointer(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, pointer(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, pointer(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<std::uint8_t> out(length);
    // HKDF with SHA-256 yields at most 255 blocks of 32 bytes, so a `length` above 8160 fails
    // here.
    int ok = EVP_KDF_derive(context, out.data(), out.size(), params);
    EVP_KDF_CTX_free(context);
    if (ok != 1) return primitiveError("HKDF derive");
    return out;
}

CryptoManager::CryptoManager(std::string_view passphrase, std::string_view saltString) {
    auto derived = hkdfSha256(bytesOf(passphrase), bytesOf(saltString), bytesOf(kInfo), kKeySize);
    if (!derived.ok()) {
        // A constructor cannot return an error, so it is kept for beginSeal(), the Opener and
        // decrypt() to return. No fingerprint is computed in this case.
        keyError_ = derived.error();
        return;
    }
    std::copy(derived->begin(), derived->end(), key_.begin());
    OPENSSL_cleanse(derived->data(), derived->size());
    Sha256 hash;
    // The label in front keeps this hash apart from a plain hash of the key. Of the 64 hex digits
    // the first 16 are kept, which is 8 bytes of the hash.
    hash.update(std::string_view("Velmora-Key-Fingerprint-v1"));
    hash.update(std::span<const std::uint8_t>(key_));
    fingerprint_ = Sha256::hex(hash.finish()).substr(0, 16);
}

CryptoManager::~CryptoManager() { OPENSSL_cleanse(key_.data(), key_.size()); }

// ---- Sealer ----

struct CryptoManager::Sealer::Context {
    CipherContext cipher;
};

// Defined here rather than in the class because destroying the owned Context needs its full
// definition, which is given just above.
CryptoManager::Sealer::Sealer(Sealer&&) noexcept = default;
CryptoManager::Sealer& CryptoManager::Sealer::operator=(Sealer&&) noexcept = default;
CryptoManager::Sealer::~Sealer() = default;

Result<CryptoManager::Sealer> CryptoManager::beginSeal() const {
    if (keyError_) return *keyError_;
    Sealer sealer;
    // Each seal draws a new nonce. Using one twice under the same key would break GCM: it reveals
    // how the two plaintexts differ and lets tags be forged.
    if (RAND_bytes(sealer.nonce_.data(), static_cast<int>(sealer.nonce_.size())) != 1) {
        return primitiveError("random nonce");
    }
    sealer.context_ = std::make_unique<Sealer::Context>();
    sealer.context_->cipher = newGcmContext(key_.data(), sealer.nonce_.data(), true);
    if (!sealer.context_->cipher) return primitiveError("AES-GCM init");
    return sealer;
}

Status CryptoManager::Sealer::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
    // finish() releases the cipher when it succeeds, so a later call ends here, as does one on a
    // sealer that was moved from.
    if (!context_ || !context_->cipher) return primitiveError("sealer already finished");
    if (!cipherUpdate(context_->cipher.get(), in, out, true)) return primitiveError("AES-GCM encrypt");
    return Status::success();
}

Result<std::array<std::uint8_t, kTagSize>> CryptoManager::Sealer::finish() {
    if (!context_ || !context_->cipher) return primitiveError("sealer already finished");
    std::uint8_t rest[16];
    int written = 0;
    if (EVP_EncryptFinal_ex(context_->cipher.get(), rest, &written) != 1 || written != 0) {
        return primitiveError("AES-GCM final");
    }
    std::array<std::uint8_t, kTagSize> tag{};
    if (EVP_CIPHER_CTX_ctrl(context_->cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) !=
        1) {
        return Error{kCryptoErrorDomain, 1, "Failed to combine sealed box"};
    }
    context_->cipher.reset();
    return tag;
}

// ---- Opener ----

struct CryptoManager::Opener::Context {
    // Copied because the cipher can be set up only once the whole nonce has arrived, which may be
    // several update() calls later.
    std::array<std::uint8_t, kKeySize> key{};
    std::optional<Error> keyError;
    std::array<std::uint8_t, kNonceSize> nonce{};
    std::size_t nonceFill = 0;
    std::uint8_t held[kTagSize]{};  // the last bytes seen, possibly the tag
    std::size_t heldFill = 0;
    CipherContext cipher;
    bool finished = false;

    ~Context() { OPENSSL_cleanse(key.data(), key.size()); }
};

CryptoManager::Opener::Opener(Opener&&) noexcept = default;
CryptoManager::Opener& CryptoManager::Opener::operator=(Opener&&) noexcept = default;
CryptoManager::Opener::~Opener() = default;

CryptoManager::Opener CryptoManager::beginOpen() const {
    Opener opener;
    opener.context_ = std::make_unique<Opener::Context>();
    opener.context_->key = key_;
    opener.context_->keyError = keyError_;
    return opener;
}

// Appends to `plaintext`, and the pieces of `stored` may be cut anywhere, even inside the nonce or
// the tag. What is appended has not been authenticated yet: the caller must not rely on it until
// finish() succeeds.
Status CryptoManager::Opener::update(std::span<const std::uint8_t> stored, std::vector<std::uint8_t>& plaintext) {
    Context& c = *context_;
    if (c.keyError) return *c.keyError;
    if (c.finished) return primitiveError("opener already finished");
    // Nonce first.
    if (c.nonceFill < kNonceSize) {
        std::size_t take = std::min(kNonceSize - c.nonceFill, stored.size());
        std::memcpy(c.nonce.data() + c.nonceFill, stored.data(), take);
        c.nonceFill += take;
        stored = stored.subspan(take);
        if (c.nonceFill < kNonceSize) return Status::success();
        c.cipher = newGcmContext(c.key.data(), c.nonce.data(), false);
        if (!c.cipher) return primitiveError("AES-GCM init");
    }
    if (stored.empty()) return Status::success();
    // Everything but the last 16 bytes seen is ciphertext. Release the held bytes that are pushed
    // out by the new ones, then the new ones that are not among the last 16.
    std::size_t total = c.heldFill + stored.size();
    if (total <= kTagSize) {
        std::memcpy(c.held + c.heldFill, stored.data(), stored.size());
        c.heldFill = total;
        return Status::success();
    }
    // With 10 bytes held and 20 new ones, total is 30 and release 14: the 10 held bytes and the
    // first 4 new ones are decrypted, and the other 16 are held. With 16 held and 5 new ones, 5
    // held bytes go out, 11 stay and the 5 new ones follow them.
    std::size_t release = total - kTagSize;
    std::size_t fromHeld = std::min(release, c.heldFill);
    std::size_t fromNew = release - fromHeld;
    std::size_t start = plaintext.size();
    plaintext.resize(start + release);
    if (fromHeld > 0 && !cipherUpdate(c.cipher.get(), {c.held, fromHeld}, plaintext.data() + start, false)) {
        return primitiveError("AES-GCM decrypt");
    }
    if (fromNew > 0 &&
        !cipherUpdate(c.cipher.get(), stored.first(fromNew), plaintext.data() + start + fromHeld, false)) {
        return primitiveError("AES-GCM decrypt");
    }
    // New held bytes: what stays of the old held bytes followed by the rest of the new ones.
    std::uint8_t next[kTagSize];
    std::size_t keepOld = c.heldFill - fromHeld;
    // Built in a separate buffer because moving the kept bytes to the front of `held` could
    // overlap their source.
    std::memcpy(next, c.held + fromHeld, keepOld);
    std::memcpy(next + keepOld, stored.data() + fromNew, stored.size() - fromNew);
    std::memcpy(c.held, next, kTagSize);
    c.heldFill = kTagSize;
    return Status::success();
}

Status CryptoManager::Opener::finish() {
    Context& c = *context_;
    if (c.keyError) return *c.keyError;
    if (c.finished) return primitiveError("opener already finished");
    // Set before the checks, so that any outcome, a wrong tag included, ends this opener.
    c.finished = true;
    // A nonce and a tag with nothing between them are long enough and stand for empty plaintext.
    if (c.nonceFill < kNonceSize || c.heldFill < kTagSize) return incorrectParameterSizeError();
    if (EVP_CIPHER_CTX_ctrl(c.cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), c.held) != 1) {
        return primitiveError("AES-GCM tag");
    }
    std::uint8_t rest[16];
    int written = 0;
    int ok = EVP_DecryptFinal_ex(c.cipher.get(), rest, &written);
    c.cipher.reset();
    if (ok != 1) {
        // A wrong tag is an expected outcome with an error of its own, so OpenSSL's queue is
        // emptied to keep it out of later messages. A wrong key and altered data look the same
        // here.
        ERR_clear_error();
        return authenticationFailureError();
    }
    return Status::success();
}

// ---- Whole buffers ----

Result<std::vector<std::uint8_t>> CryptoManager::encrypt(std::span<const std::uint8_t> data) const {
    auto sealer = beginSeal();
    if (!sealer.ok()) return sealer.error();
    std::vector<std::uint8_t> out(kNonceSize + data.size() + kTagSize);
    std::memcpy(out.data(), sealer->nonce().data(), kNonceSize);
    if (auto status = sealer->update(data, out.data() + kNonceSize); !status.ok()) return status.error();
    auto tag = sealer->finish();
    if (!tag.ok()) return tag.error();
    std::memcpy(out.data() + kNonceSize + data.size(), tag->data(), kTagSize);
    return out;
}

Result<std::vector<std::uint8_t>> CryptoManager::decrypt(std::span<const std::uint8_t> data) const {
    if (keyError_) return *keyError_;
    if (data.size() < kStoredFormOverhead) return incorrectParameterSizeError();
    Opener opener = beginOpen();
    std::vector<std::uint8_t> plaintext;
    // Reserves the exact plaintext size, so that update() grows the vector in place and leaves no
    // copy of the plaintext in a released buffer.
    plaintext.reserve(data.size() - kStoredFormOverhead);
    if (auto status = opener.update(data, plaintext); !status.ok()) return status.error();
    if (auto status = opener.finish(); !status.ok()) {
        // The bytes decrypted so far failed authentication, so they are wiped and not returned.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return status.error();
    }
    return plaintext;
}

}  // namespace velmora::crypto
