/*
 * Turns a UUID into passphrase text; the short form cuts the long one after its third group.
 */
#include "ui/RecoveryKeys.h"

namespace velmora::ui {

QString RecoveryKeys::recoveryKey(const QUuid& uuid) { return "VLM-" + defaultPassphrase(uuid).left(18); }

QString RecoveryKeys::defaultPassphrase(const QUuid& uuid) {
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

}  // namespace velmora::ui
