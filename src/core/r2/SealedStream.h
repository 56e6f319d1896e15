#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/Error.h"
#include "core/crypto/CryptoManager.h"

namespace velmora::r2 {

// The stored form as one sequential stream: nonce, ciphertext of the plaintext, tag (or the
// plaintext itself without encryption).
class SealedStream {
public:
    SealedStream(std::function<Status(std::uint64_t, std::uint8_t*, std::size_t)> readAt, std::uint64_t plainSize,
                 crypto::CryptoManager::Sealer* sealer)
        : readAt_(std::move(readAt)), plainSize_(plainSize), sealer_(sealer) {}

    // Fills `out` with the next `count` bytes of the stored form; reading past its end is an error.
    [[nodiscard]] Status read(std::uint8_t* out, std::size_t count);

private:
    std::function<Status(std::uint64_t, std::uint8_t*, std::size_t)> readAt_;
    std::uint64_t plainSize_;
    crypto::CryptoManager::Sealer* sealer_;
    std::size_t nonceDone_ = 0;
    std::uint64_t plainDone_ = 0;
    std::optional<std::array<std::uint8_t, crypto::kTagSize>> tag_;
    std::size_t tagDone_ = 0;
};

}  // namespace velmora::r2
