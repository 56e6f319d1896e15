#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"

namespace velmora::crypto {

// Errors of the content cipher itself. "VelmoraCrypto" code 1 is reported when a sealed result
// cannot be put into the stored form; the other failures keep the cipher's own domain.
inline constexpr const char* kCryptoErrorDomain = "VelmoraCrypto";
inline constexpr const char* kCipherErrorDomain = "Cipher";
enum CipherErrorCode : long {
    kIncorrectParameterSize = 1,  // stored form shorter than nonce + tag
    kAuthenticationFailure = 2,   // tag did not verify: wrong key, damaged or never-encrypted bytes
    kPrimitiveFailure = 3,        // the library failed (out of memory, no random source)
};

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// An encrypted object is this much longer than its plaintext: nonce in front, tag behind.
inline constexpr std::size_t kStoredFormOverhead = kNonceSize + kTagSize;

Error incorrectParameterSizeError();
Error authenticationFailureError();

// The content key of one bucket and the stored form of an encrypted object:
//   nonce (12 random bytes) | ciphertext (as long as the plaintext) | tag (16 bytes)
// AES-256-GCM without associated data; the key is HKDF-SHA256(passphrase, salt = bucket name,
// info = "Velmora-Storage-Encryption-Key-v1") to 32 bytes.
//
// Immutable after construction: every operation may run on any thread at the same time. The key
// lives only in this object's memory and is wiped when it goes away.
class CryptoManager {
public:
    class Sealer;
    class Opener;

    CryptoManager(std::string_view passphrase, std::string_view saltString);
    ~CryptoManager();
    CryptoManager(const CryptoManager&) = delete;
    CryptoManager& operator=(const CryptoManager&) = delete;

    // Whole-buffer forms, for small bodies.
    [[nodiscard]] Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> data) const;
    [[nodiscard]] Result<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> data) const;

    // Streaming forms that produce and accept the same stored form.
    [[nodiscard]] Result<Sealer> beginSeal() const;
    [[nodiscard]] Opener beginOpen() const;

    // A short name of the key that says nothing about it: 16 hexadecimal digits of the SHA-256 of a
    // fixed label and the derived key. Objects carry it so a reader knows which key sealed them.
    const std::string& fingerprint() const { return fingerprint_; }

    // RFC 5869 HKDF with SHA-256 (extract and expand).
    [[nodiscard]] static Result<std::vector<std::uint8_t>> hkdfSha256(std::span<const std::uint8_t> ikm,
                                                                      std::span<const std::uint8_t> salt,
                                                                      std::span<const std::uint8_t> info,
                                                                      std::size_t length);

private:
    std::array<std::uint8_t, kKeySize> key_{};
    std::optional<Error> keyError_;  // set when the key could not be derived; every operation reports it
    std::string fingerprint_;
};

// Produces the stored form as a stream: write nonce() first, then the output of update() for each
// plaintext piece in order, then the tag that finish() returns. One owner, one thread.
class CryptoManager::Sealer {
public:
    Sealer(Sealer&&) noexcept;
    Sealer& operator=(Sealer&&) noexcept;
    ~Sealer();

    const std::array<std::uint8_t, kNonceSize>& nonce() const { return nonce_; }
    // Encrypts `in` into `out` (same length; `out` may equal `in`).
    [[nodiscard]] Status update(std::span<const std::uint8_t> in, std::uint8_t* out);
    [[nodiscard]] Result<std::array<std::uint8_t, kTagSize>> finish();

private:
    friend class CryptoManager;
    Sealer() = default;
    struct Context;
    std::unique_ptr<Context> context_;
    std::array<std::uint8_t, kNonceSize> nonce_{};
};

// Consumes the stored form as a stream and yields plaintext. The last 16 bytes seen are held back
// as the tag candidate, so the plaintext handed out trails the input by up to 16 bytes. Plaintext
// is unauthenticated until finish() succeeds: callers must not commit it before that. One owner.
class CryptoManager::Opener {
public:
    Opener(Opener&&) noexcept;
    Opener& operator=(Opener&&) noexcept;
    ~Opener();

    // Appends the plaintext that `stored` releases to `plaintext`.
    [[nodiscard]] Status update(std::span<const std::uint8_t> stored, std::vector<std::uint8_t>& plaintext);
    // Checks length and tag. Incorrect parameter size below 28 bytes in all; authentication failure
    // when the tag does not verify.
    [[nodiscard]] Status finish();

private:
    friend class CryptoManager;
    Opener() = default;
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace velmora::crypto
