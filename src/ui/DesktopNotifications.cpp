#include "ui/DesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

namespace velmora::ui {

DesktopNotifications::DesktopNotifications(QDBusConnection connection) : connection_(std::move(connection)) {}

void DesktopNotifications::send(const app::Notice& notice) {
    if (!connection_.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
    // server's default).
    call << QString("Velmora") << 0u << QString("com.velmora.drive") << QString::fromStdString(notice.summary)
         << QString::fromStdString(notice.body) << QStringList() << QVariantMap() << -1;
    // No server is no error worth telling: the answer (or the failure) is not waited for.
    call.setAutoStartService(true);
    connection_.asyncCall(call);
}

}  // namespace velmora::ui
