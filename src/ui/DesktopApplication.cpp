#include "ui/DesktopApplication.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/AppState.h"
#include "app/ConfigStore.h"
#include "app/DefaultDriveServices.h"
#include "app/InstanceLock.h"
#include "app/StatusPublisher.h"
#include "app/SystemPathOpener.h"
#include "app/SystemVolumeMounter.h"
#include "app/process/PosixProcessRunner.h"
#include "core/config/BuildConfiguration.h"
#include "core/net/SimpleHttpClient.h"
#include "ui/AppearanceManager.h"
#include "ui/DesktopServices.h"
#include "ui/DevicePairingWindowController.h"
#include "ui/PreferenceStore.h"
#include "ui/QtMainThread.h"
#include "ui/SettingsWindowController.h"
#include "ui/StatusItemManager.h"
#include "ui/SymbolIcons.h"
#include "app/StopSignals.h"

namespace velmora::ui {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStopBound = std::chrono::milliseconds(2000);

}  // namespace

int runDesktopApplication(int argc, char** argv) {
    // Before any thread exists, so that only the watcher's sigwait sees them.
    sigset_t blocked = app::stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    QApplication application(argc, argv);
    QApplication::setApplicationName("Velmora");
    QApplication::setOrganizationName("Velmora");
    QApplication::setQuitOnLastWindowClosed(false);  // a tray program: closing a window is not quitting
    QApplication::setWindowIcon(SymbolIcons::statusIcon("externaldrive.badge.checkmark"));

    auto lock = app::InstanceLock::acquireForDrive();
    if (!lock.ok()) {
        std::cerr << "velmora: " << lock.error().description << "\n";
        return 1;
    }

    QtMainThread mainThread;
    app::DefaultDriveServices services;
    app::SystemVolumeMounter mounter;
    process::PosixProcessRunner runner;
    app::SystemPathOpener opener(runner);
    app::SystemConfigStore configStore;
    SettingsPreferenceStore preferences;
    MessageBoxPresenter alerts;
    DesktopUrlOpener urls;
    app::ExitWatchdog watchdog;
    app::StopSignalWatcher stopSignal(
        [] { QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection); });

    AppearanceManager appearance(preferences);
    app::AppState state({mainThread, services, mounter, configStore, opener});
    app::StatusPublisher publisher(state);

    std::unique_ptr<StatusItemManager> statusItems;
    std::unique_ptr<SettingsWindowController> settings;
    auto updateMenu = [&] {
        if (statusItems) statusItems->updateMenu();
    };
    settings = std::make_unique<SettingsWindowController>(SettingsWindowController::Dependencies{
        state, configStore, preferences, appearance, alerts, urls, LoginItem::forThisPlatform(), updateMenu});
    DevicePairingWindowController pairing({state, configStore, net::SimpleHttpClient::shared(),
                                           [&services](const std::string& email, const std::string& name) {
                                               return services.provisionUserBucket(email, name);
                                           },
                                           [] { return QString::fromStdString(config::accountFunctionsUrl()); },
                                           updateMenu});
    statusItems = std::make_unique<StatusItemManager>(StatusItemManager::Dependencies{
        state, configStore, urls, [&] { settings->show(); }, [] { QCoreApplication::quit(); }});

    appearance.addWindow([&](bool dark) { settings->applyTheme(dark); });
    appearance.addWindow([&](bool dark) { pairing.applyTheme(dark); });

    // The status file shows where the volume really is.
    const auto observer = state.addObserver([&](app::AppState::Property property) {
        if (property != app::AppState::Property::isMounted) return;
        publisher.setVolumePath(state.isMounted() ? mounter.getMountedVolumePath() : std::nullopt);
    });
    QTimer publishTimer;
    QObject::connect(&publishTimer, &QTimer::timeout, [&] { publisher.refresh(); });
    publishTimer.start(1000);

    // Launch.
    appearance.applyTheme();
    statusItems->setup();
    QTimer::singleShot(0, [&] {
        pairing.startPolling();
        if (state.config().isConfigured()) {
            state.startDrive([&] { statusItems->updateMenu(); });
            // Without a tray the settings window is the only way in.
            if (!QSystemTrayIcon::isSystemTrayAvailable()) settings->show();
        } else {
            settings->show();
        }
    });

    // Exit, however it was asked for: the stop sequence, waited for at most 2 seconds while the
    // event loop keeps running the steps it posts.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&] {
        pairing.stopPolling();
        const auto deadline = Clock::now() + kStopBound;
        watchdog.arm(deadline + std::chrono::milliseconds(500));
        bool stopped = false;
        state.stopDrive([&] { stopped = true; });
        while (!stopped && Clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        }
    });

    const int result = QApplication::exec();
    state.removeObserver(observer);
    // A poll or an answer still waiting on the network must not hold up the exit.
    if (!QThreadPool::globalInstance()->waitForDone(500)) {
        std::fflush(stdout);
        ::_exit(result);
    }
    return result;
}

}  // namespace velmora::ui
