#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"
#include "core/crypto/CryptoManager.h"

namespace velmora::crypto {

// Why an object's content cannot be handed out with the keys at hand.
inline constexpr const char* kKeyErrorDomain = "VelmoraKeys";
enum KeyErrorCode : long {
    kWrongKey = 1,      // encrypted, and no key of the ring opens it
    kNotEncrypted = 2,  // stored in the clear while encryption is on
    kNoKey = 3,         // encryption is on and there is no passphrase to seal with
    kDamaged = 4,       // sealed by a key of the ring (or too short to be sealed), yet its tag fails
};
Error wrongKeyError();
Error notEncryptedError();
Error noKeyError();
Error damagedError();
bool isKeyError(const Error& error, KeyErrorCode code);

// The content keys of one bucket: the current one, which seals every new object, and the earlier
// ones, which still open what they sealed. Built from passphrases with the bucket name as salt,
// like CryptoManager. Passphrases that give the same key count once.
//
// Immutable after construction; safe for concurrent use.
class KeyRing {
public:
    KeyRing() = default;
    // `current` may be empty (no key to seal with); `earlier` oldest first.
    KeyRing(std::string_view current, const std::vector<std::string>& earlier, std::string_view salt);

    // The key that seals; null without a current passphrase.
    const CryptoManager* current() const { return hasCurrent_ ? keys_.front().get() : nullptr; }
    bool empty() const { return keys_.empty(); }
    std::size_t size() const { return keys_.size(); }

    // The keys worth trying on an object that carries `fingerprint` ("" when it names none): the
    // one key with that fingerprint (none when the ring lacks it); for an object that names none,
    // every key, the current one first and then the earlier ones from the newest.
    std::vector<const CryptoManager*> candidates(std::string_view fingerprint) const;

private:
    std::vector<std::unique_ptr<CryptoManager>> keys_;  // current first, then earlier from the newest
    bool hasCurrent_ = false;
};

}  // namespace velmora::crypto
