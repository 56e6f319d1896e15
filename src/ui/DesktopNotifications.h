#pragma once

#include <QDBusConnection>
#include <QString>

#include "app/NotificationPolicy.h"

namespace velmora::ui {

// Sends notifications to the desktop's notification server (org.freedesktop.Notifications,
// Notify) on a D-Bus connection, the session bus unless told otherwise. The call does not wait:
// without a bus or a notification server nothing is shown and nothing is said. Main thread.
class DesktopNotifications {
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";

    explicit DesktopNotifications(QDBusConnection connection = QDBusConnection::sessionBus());

    void send(const app::Notice& notice);

private:
    QDBusConnection connection_;
};

}  // namespace velmora::ui
