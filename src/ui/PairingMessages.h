#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace velmora::ui {

// A pairing request another device filed with the account service.
struct PairingRequest {
    QString id;
    QString code;
    QString deviceInfo;  // "Chrome on Mac" when the service gave none
    QString userEmail;   // the queried address when the service gave none
    friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

// Reading the service's pending list and writing the answers. Any thread.
class PairingMessages {
public:
    static constexpr const char* kDefaultDeviceInfo = "Chrome on Mac";

    // The first pending request of a response body, whatever its HTTP status. Nothing when the
    // body is not a JSON object with an array "requests" whose first element is an object with
    // a string "id" and a string "code".
    static std::optional<PairingRequest> firstPendingRequest(const QByteArray& body, const QString& queriedEmail);
    // {"id":..,"status":"approved","encryptionKey":..,"previousEncryptionKeys":[..]}, compact: the
    // current passphrase and the earlier ones, oldest first, so the new device opens what they sealed.
    static QByteArray allowBody(const QString& id, const QString& passphrase, const QStringList& previousPassphrases);
    // {"id":..,"status":"rejected"}, compact.
    static QByteArray denyBody(const QString& id);
};

}  // namespace velmora::ui
