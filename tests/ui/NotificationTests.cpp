/*
 * Sends desktop notifications over a real message bus and checks what arrives at the other end.
 * The test starts a bus daemon of its own, opens two connections to it, one for the sender and one
 * for a recording server, and compares the arguments of the recorded call. The daemon must be up
 * and have printed its address before anything can connect; if that fails the address stays empty
 * and the test stops there.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>

#include "UiTestSupport.h"
#include "ui/DesktopNotifications.h"

namespace velmora::ui {
namespace {

using namespace velmora::ui::test;

// A session bus of the test's own: dbus-daemon started for it, stopped at the end.
class PrivateBus {
public:
    PrivateBus() {
        // The daemon prints its address to standard output, where it is read below. --nofork keeps
        // it as the direct child of this process, so that terminate() reaches it.
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!daemon_.waitForStarted(10000)) return;
        // Output may come in pieces, so reading waits for a complete line, in steps of 200 ms and
        // for about 10 s at most.
        QElapsedTimer timer;
        timer.start();
        while (!daemon_.canReadLine() && timer.elapsed() < 10000) daemon_.waitForReadyRead(200);
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus() {
        daemon_.terminate();
        // A daemon that ignores the polite request for 5 s is killed; the last wait lets it end
        // before the QProcess object goes.
        if (!daemon_.waitForFinished(5000)) daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

// A notification server that records every Notify call and answers it with an id.
class RecordingNotificationServer final : public QDBusVirtualObject {
public:
    std::vector<QList<QVariant>> calls;

    QString introspect(const QString&) const override {
        return "<interface name=\"org.freedesktop.Notifications\"><method name=\"Notify\">"
               "<arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
               "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"as\" direction=\"in\"/>"
               "<arg type=\"a{sv}\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/>"
               "<arg type=\"u\" direction=\"out\"/></method></interface>";
    }
    // Returning false leaves a message unhandled, so Qt answers it with an error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.Notifications" || message.member() != "Notify") return false;
        calls.push_back(message.arguments());
        // The size after the push serves as the id, so the first call gets 1. The cast matters:
        // the reply must be an unsigned 32-bit number.
        connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(calls.size()))));
        return true;
    }
};

TEST(DesktopNotifications, NotifyReachesTheNotificationServerWithTheSpecifiedArguments) {
    application();
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon gave no address";
    // Two separate connections make the call travel through the bus, as between two programs.
    QDBusConnection server = QDBusConnection::connectToBus(bus.address(), "notification-server");
    QDBusConnection client = QDBusConnection::connectToBus(bus.address(), "velmora-client");
    ASSERT_TRUE(server.isConnected());
    ASSERT_TRUE(client.isConnected());

    // No server yet: nothing is shown, nothing fails.
    DesktopNotifications notifications(client);
    notifications.send({"Nobody listens", "body"});

    RecordingNotificationServer recorder;
    // The object is registered before the name, so whoever sees the name finds something that
    // answers.
    ASSERT_TRUE(server.registerVirtualObject(DesktopNotifications::kPath, &recorder));
    ASSERT_TRUE(server.registerService(DesktopNotifications::kService));

    notifications.send({"Velmora cannot upload", "The bucket cannot be reached."});
    // The call arrives later than send() returns. Waiting for this title also keeps the earlier
    // unheard message from being taken for it.
    ASSERT_TRUE(waitUntil([&] {
        return !recorder.calls.empty() && recorder.calls.back().value(3).toString() == "Velmora cannot upload";
    }));
    const QList<QVariant>& args = recorder.calls.back();
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString(), "Velmora");
    // Zero means that no earlier notification is replaced.
    EXPECT_EQ(args[1].toUInt(), 0u);
    EXPECT_EQ(args[2].toString(), "com.velmora.drive");
    EXPECT_EQ(args[3].toString(), "Velmora cannot upload");
    EXPECT_EQ(args[4].toString(), "The bucket cannot be reached.");
    // With -1 the server chooses how long the message stays.
    EXPECT_EQ(args[7].toInt(), -1);

    server.unregisterService(DesktopNotifications::kService);
    server.unregisterObject(DesktopNotifications::kPath);
    // Qt keeps connections by name for the whole process, so they are given up by name.
    QDBusConnection::disconnectFromBus("notification-server");
    QDBusConnection::disconnectFromBus("velmora-client");
}

}  // namespace
}  // namespace velmora::ui
