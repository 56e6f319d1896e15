#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmora::crypto {

// SHA-256 (FIPS 180-4), incremental, and HMAC-SHA256 (RFC 2104) with a raw-byte key.
// One owner at a time; the static helpers may run on any thread.
class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    Digest finish();

    static Digest digest(std::span<const std::uint8_t> bytes);
    static Digest hmac(std::span<const std::uint8_t> key, std::string_view message);
    // Lower-case hexadecimal, two digits per byte.
    static std::string hex(std::span<const std::uint8_t> bytes);
    static std::string hexDigest(std::span<const std::uint8_t> bytes) { return hex(digest(bytes)); }
    static std::string hexDigest(std::string_view text);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velmora::crypto
