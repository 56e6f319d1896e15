/*
 * Translates between the pairing service's JSON and the values the pairing window works with.
 * Reading is strict about the list, the id and the code, where a mismatch means no request at all,
 * and lenient about the device and address, which have fallbacks. The answers are compact JSON
 * objects told apart by their status.
 */
#include "ui/PairingMessages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velmora::ui {

std::optional<PairingRequest> PairingMessages::firstPendingRequest(const QByteArray& body,
                                                                   const QString& queriedEmail) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonValue requests = document.object().value("requests");
    if (!requests.isArray() || requests.toArray().isEmpty()) return std::nullopt;
    // The whole list must be objects, though only the first is used.
    const QJsonArray list = requests.toArray();
    for (const QJsonValue& element : list) {
        if (!element.isObject()) return std::nullopt;
    }
    const QJsonObject request = list.first().toObject();
    // Only the type is checked, so empty strings pass.
    if (!request.value("id").isString() || !request.value("code").isString()) return std::nullopt;

    PairingRequest result;
    result.id = request.value("id").toString();
    result.code = request.value("code").toString();
    const QJsonValue device = request.value("device_info");
    // A missing, non-text or empty device description gives the default text.
    result.deviceInfo = device.isString() && !device.toString().isEmpty() ? device.toString() : kDefaultDeviceInfo;
    const QJsonValue email = request.value("user_email");
    // Unlike the device text, an empty address is kept: "" stays empty and "Allow" then links no
    // account, while a missing one becomes the queried address.
    result.userEmail = email.isString() ? email.toString() : queriedEmail;
    return result;
}

QByteArray PairingMessages::allowBody(const QString& id, const QString& passphrase,
                                      const QStringList& previousPassphrases) {
    QJsonObject object{{"id", id},
                       {"status", "approved"},
                       {"encryptionKey", passphrase},
                       {"previousEncryptionKeys", QJsonArray::fromStringList(previousPassphrases)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// For id "7" this gives {"id":"7","status":"rejected"}; no passphrase is part of it.
QByteArray PairingMessages::denyBody(const QString& id) {
    QJsonObject object{{"id", id}, {"status", "rejected"}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace velmora::ui
