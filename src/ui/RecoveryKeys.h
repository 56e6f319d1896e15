#pragma once

#include <QString>
#include <QUuid>

namespace velmora::ui {

// The two generated passphrase forms. Any thread.
class RecoveryKeys {
public:
    // "VLM-" + the first 18 characters of the upper-case UUID text: "VLM-XXXXXXXX-XXXX-4XXX".
    static QString recoveryKey(const QUuid& uuid = QUuid::createUuid());
    // The whole upper-case UUID text (36 characters), used when encryption is switched on with
    // no passphrase set.
    static QString defaultPassphrase(const QUuid& uuid = QUuid::createUuid());
};

}  // namespace velmora::ui
