#include <algorithm>

#include "core/crypto/CryptoManager.h"
#include "core/crypto/KeyRing.h"
#include "core/r2/R2Call.h"
#include "core/util/Text.h"

// The bucket client's side of encryption: which key seals an upload and what it announces, and how
// a download's answer is opened.

namespace velmora::r2 {

using namespace detail;
using net::TransportResponse;

std::string R2Client::currentKeyFingerprint() const {
    return settings_.encryptionEnabled && keys_->current() ? keys_->current()->fingerprint() : std::string();
}

bool R2Client::hasKeyWithFingerprint(std::string_view fingerprint) const {
    return !fingerprint.empty() && !keys_->candidates(fingerprint).empty();
}

Result<R2Client::ReadPlan> R2Client::planRead(const TransportResponse& answer, bool acceptPlaintext) const {
    ReadPlan plan;
    plan.encrypted = answer.header(kEncryptedMarkerName).value_or("") == kEncryptedMarkerValue;
    if (!plan.encrypted) {
        // With encryption on, content in the clear is not what this bucket stores: it is refused
        // rather than handed out as if it had been sealed by the user's key.
        if (settings_.encryptionEnabled && !acceptPlaintext) return crypto::notEncryptedError();
        return plan;
    }
    std::string fingerprint = answer.header(kKeyFingerprintName).value_or("");
    plan.fingerprinted = !fingerprint.empty();
    plan.keys = keys_->candidates(fingerprint);
    if (plan.keys.empty()) return crypto::wrongKeyError();
    return plan;
}

Result<const crypto::CryptoManager*> R2Client::sealingKey() const {
    if (!settings_.encryptionEnabled) return nullptr;
    // Never content in the clear while encryption is on: without a key nothing is uploaded.
    if (!keys_->current()) return crypto::noKeyError();
    return keys_->current();
}

void R2Client::addContentHeaders(HeaderList& headers, const crypto::CryptoManager* seal,
                                 const UserMetadata& metadata) const {
    for (const auto& [name, value] : metadata) {
        std::string header = std::string(kUserMetadataPrefix) + text::toLowerAscii(name);
        if (header == kEncryptedMarkerName || header == kKeyFingerprintName) continue;
        headers.emplace_back(std::move(header), value);
    }
    if (seal) {
        headers.emplace_back(kEncryptedMarkerName, kEncryptedMarkerValue);
        headers.emplace_back(kKeyFingerprintName, seal->fingerprint());
    }
}

}  // namespace velmora::r2
