/*
 * Turns passphrases into a list of distinct content keys and picks from it the ones worth trying
 * on an object. The constructor fixes the order that current() and candidates() rely on. Keys are
 * told apart by fingerprint alone. The error builders share one domain, which isKeyError() checks
 * together with the code.
 */
#include "core/crypto/KeyRing.h"

#include <algorithm>

namespace velmora::crypto {

Error wrongKeyError() {
    return Error{kKeyErrorDomain, kWrongKey, "This file was encrypted with a key this computer does not have"};
}

Error notEncryptedError() {
    return Error{kKeyErrorDomain, kNotEncrypted,
                 "This file is stored unencrypted while encryption is on; it opens once it has been encrypted"};
}

Error noKeyError() {
    return Error{kKeyErrorDomain, kNoKey, "Encryption is on but no passphrase is available"};
}

Error damagedError() {
    return Error{kKeyErrorDomain, kDamaged, "This encrypted file is damaged or incomplete and cannot be opened"};
}

bool isKeyError(const Error& error, KeyErrorCode code) {
    return error.domain == kKeyErrorDomain && error.code == code;
}

KeyRing::KeyRing(std::string_view current, const std::vector<std::string>& earlier, std::string_view salt) {
    auto add = [&](std::string_view passphrase) {
        auto key = std::make_unique<CryptoManager>(passphrase, salt);
        for (const auto& known : keys_) {
            if (known->fingerprint() == key->fingerprint()) return;
        }
        keys_.push_back(std::move(key));
    };
    if (!current.empty()) {
        add(current);
        hasCurrent_ = true;
    }
    // Walked backwards because `earlier` is oldest first: current D with earlier A, B, C gives D,
    // C, B, A. If C yields the same key as D, it is dropped and D keeps the front place.
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
        if (!it->empty()) add(*it);
    }
}

std::vector<const CryptoManager*> KeyRing::candidates(std::string_view fingerprint) const {
    std::vector<const CryptoManager*> out;
    for (const auto& key : keys_) {
        // The pointers stay owned by the ring, so they must not outlive it.
        if (fingerprint.empty() || key->fingerprint() == fingerprint) out.push_back(key.get());
    }
    return out;
}

}  // namespace velmora::crypto
