#include "ui/DesktopApplication.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/AccountPolling.h"
#include "app/AppState.h"
#include "app/ConfigStore.h"
#include "app/DefaultDriveServices.h"
#include "app/DriveStatusModel.h"
#include "app/InstanceChannel.h"
#include "app/InstanceLock.h"
#include "app/StatusFile.h"
#include "app/StatusPublisher.h"
#include "app/UserService.h"
#include "app/SystemPathOpener.h"
#include "app/SystemVolumeMounter.h"
#include "app/process/PosixProcessRunner.h"
#include "core/config/BuildConfiguration.h"
#include "core/net/SimpleHttpClient.h"
#include "core/util/Log.h"
#include "ui/AccountLinks.h"
#include "ui/AppearanceManager.h"
#include "ui/DesktopNotifications.h"
#include "ui/DesktopServices.h"
#include "ui/DevicePairingWindowController.h"
#include "ui/InstanceServer.h"
#include "ui/PreferenceStore.h"
#include "ui/QtMainThread.h"
#include "ui/RecentlyDeletedWindowController.h"
#include "ui/SettingsWindowController.h"
#include "ui/StatusItemManager.h"
#include "ui/SymbolIcons.h"
#include "app/StopSignals.h"

namespace velmora::ui {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStopBound = std::chrono::milliseconds(2000);

// The drive services of a tray that shows another instance's drive (the user service): the
// bucket can be tested, but no server starts here and no cache is shared with the other drive.
class OtherInstanceServices final : public app::DriveServices {
public:
    explicit OtherInstanceServices(app::DriveServices& real) : real_(real) {}
    Result<app::ConnectionTestResult> testConnection(const config::VelmoraConfig& config) override {
        return real_.testConnection(config);
    }
    Result<config::ProvisionedBucket> provisionUserBucket(const std::string&, const std::string&) override {
        return Error{"Velmora", 1, kRunsElsewhere};
    }
    std::shared_ptr<cache::FileCache> createFileCache() override { return nullptr; }
    Result<std::unique_ptr<app::RunningBridge>> startServer(const config::VelmoraConfig&,
                                                            std::shared_ptr<cache::FileCache>) override {
        return Error{"Velmora", 1, kRunsElsewhere};
    }

private:
    static constexpr const char* kRunsElsewhere =
        "The Velmora service runs the drive: stop it from the status menu to run the drive here";
    app::DriveServices& real_;
};

// Opens links; a log-in link also opens the window in which this computer may be linked to the
// account (AccountPolling).
class LoginAwareUrlOpener final : public UrlOpener {
public:
    LoginAwareUrlOpener(UrlOpener& real, std::function<void()> loginStarted)
        : real_(real), loginStarted_(std::move(loginStarted)) {}
    void open(const QUrl& url) override {
        if (url == AccountLinks::validUrl(AccountLinks::loginUrl())) loginStarted_();
        real_.open(url);
    }

private:
    UrlOpener& real_;
    std::function<void()> loginStarted_;
};

// Its volume mounter: the other instance's volume is neither this one's to find nor to unmount.
class NoVolumeMounter final : public app::VolumeMounter {
public:
    Status mount(const app::VolumeTarget&) override {
        return Error{"Velmora", 1, "The Velmora service runs the drive"};
    }
    Status unmount(const std::filesystem::path&) override { return Status::success(); }
    std::optional<std::filesystem::path> getMountedVolumePath() override { return std::nullopt; }
};

// A second start: asks the first tray to bring its window forward (it may still be starting up).
int bringFirstTrayForward() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        auto answer = app::InstanceChannel::ask(app::InstanceChannel::defaultPath(), app::InstanceChannel::kShow,
                                                std::chrono::seconds(2));
        if (answer == app::InstanceChannel::kShown) {
            std::cout << "Velmora is already running: its window is shown.\n";
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto pid = app::InstanceLock::holder(app::InstanceChannel::lockPath());
    std::cerr << "velmora: Velmora is already running" << (pid && *pid > 0 ? " (pid " + std::to_string(*pid) + ")" : "")
              << " but does not answer\n";
    return 1;
}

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

    // One tray per user: a second start brings the first one's window forward and ends.
    auto trayLock = app::InstanceLock::acquire(app::InstanceChannel::lockPath());
    if (!trayLock.ok()) {
        if (trayLock.error().code != app::InstanceLock::kHeld) {
            std::cerr << "velmora: " << trayLock.error().description << "\n";
            return 1;
        }
        return bringFirstTrayForward();
    }

    // Another instance holding the drive (the user service running `velmora mount`): this one
    // shows that drive from its status file and offers the service's start and stop.
    auto lock = app::InstanceLock::acquireForDrive();
    const bool otherInstance = !lock.ok() && lock.error().code == app::InstanceLock::kHeld;
    if (!lock.ok() && !otherInstance) {
        std::cerr << "velmora: " << lock.error().description << "\n";
        return 1;
    }

    QtMainThread mainThread;
    app::DefaultDriveServices realServices;
    OtherInstanceServices otherServices(realServices);
    app::DriveServices& services = otherInstance ? static_cast<app::DriveServices&>(otherServices) : realServices;
    app::SystemVolumeMounter systemMounter;
    NoVolumeMounter noMounter;
    app::VolumeMounter& mounter = otherInstance ? static_cast<app::VolumeMounter&>(noMounter) : systemMounter;
    process::PosixProcessRunner runner;
    app::SystemPathOpener opener(runner);
    app::SystemConfigStore configStore;
    app::UserService userService(runner);
    DesktopNotifications notifications;
    SettingsPreferenceStore preferences;
    MessageBoxPresenter alerts;
    DesktopUrlOpener desktopUrls;
    app::AccountPolling accountPolling;
    std::function<void()> updatePolling;
    LoginAwareUrlOpener urls(desktopUrls, [&] {
        accountPolling.loginStarted(Clock::now());
        if (updatePolling) updatePolling();
    });
    app::ExitWatchdog watchdog;
    app::StopSignalWatcher stopSignal(
        [] { QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection); });

    AppearanceManager appearance(preferences);
    app::AppState state({mainThread, services, mounter, configStore, opener});
    // Only the instance holding the drive writes its status.
    std::optional<app::StatusPublisher> publisher;
    if (!otherInstance) publisher.emplace(state);

    std::unique_ptr<StatusItemManager> statusItems;
    std::unique_ptr<SettingsWindowController> settings;
    auto updateMenu = [&] {
        if (statusItems) statusItems->updateMenu();
    };
    settings = std::make_unique<SettingsWindowController>(SettingsWindowController::Dependencies{
        state, configStore, preferences, appearance, alerts, urls, LoginItem::forThisPlatform(), updateMenu, &runner});
    DevicePairingWindowController pairing({state, configStore, net::SimpleHttpClient::shared(),
                                           [&services](const std::string& email, const std::string& name) {
                                               return services.provisionUserBucket(email, name);
                                           },
                                           [] { return QString::fromStdString(config::accountFunctionsUrl()); },
                                           updateMenu});
    StatusItemManager::Dependencies itemDependencies{
        state, configStore, urls, [&] { settings->show(); }, [] { QCoreApplication::quit(); },
        [&](const app::Notice& notice) { notifications.send(notice); }};
    itemDependencies.alerts = &alerts;
    itemDependencies.journal = [] { return app::journaledSaves(app::driveJournalDirectory()); };
    if (otherInstance) {
        itemDependencies.serviceStatus = []() -> std::optional<app::DriveStatus> {
            // Only a status whose writer still holds the drive counts.
            if (!app::InstanceLock::holder(app::InstanceLock::defaultPath())) return std::nullopt;
            auto status = app::StatusFile::read(app::StatusFile::defaultPath());
            if (!status.ok()) return std::nullopt;
            return status.value();
        };
        itemDependencies.service = &userService;
        itemDependencies.opener = &opener;
    }
    RecentlyDeletedWindowController recentlyDeleted(state);
    itemDependencies.showRecentlyDeleted = [&] { recentlyDeleted.show(); };
    statusItems = std::make_unique<StatusItemManager>(std::move(itemDependencies));

    appearance.addWindow([&](bool dark) { settings->applyTheme(dark); });
    appearance.addWindow([&](bool dark) { pairing.applyTheme(dark); });

    // The account service is asked for pairing requests only while someone is signed in, or for
    // a while after a log-in started.
    updatePolling = [&] {
        const bool poll = accountPolling.shouldPoll(StatusMenuModel::isSignedIn(state.config().userEmail), Clock::now());
        if (poll && !pairing.isPolling()) pairing.startPolling();
        if (!poll && pairing.isPolling()) pairing.stopPolling();
    };
    QTimer pollingTimer;
    QObject::connect(&pollingTimer, &QTimer::timeout, [&] { updatePolling(); });
    pollingTimer.start(10000);

    // The status file shows where the volume really is.
    QTimer publishTimer;
    // A change of the pending uploads that came too soon after the last write is written as soon
    // as the publisher allows, not at the next tick.
    QTimer publishSoon;
    publishSoon.setSingleShot(true);
    QObject::connect(&publishSoon, &QTimer::timeout, [&] { publisher->refresh(); });
    const auto observer = state.addObserver([&](app::AppState::Property property) {
        if (property == app::AppState::Property::config) updatePolling();
        if (publisher && publisher->behind() && !publishSoon.isActive()) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(publisher->nextWrite() - Clock::now());
            publishSoon.start(std::max<int>(0, static_cast<int>(wait.count()) + 1));
        }
        if (property != app::AppState::Property::isMounted) return;
        if (publisher) publisher->setVolumePath(state.isMounted() ? mounter.getMountedVolumePath() : std::nullopt);
    });
    QObject::connect(&publishTimer, &QTimer::timeout, [&] { publisher->refresh(); });
    if (publisher) publishTimer.start(1000);

    // Other starts of the program: a second tray brings this window forward; `velmora unmount`
    // stops this tray's drive and leaves the tray running (its menu then offers Start).
    auto showWindow = [&] {
        if (app::notSetUpReason(state.config())) {
            settings->showBucketForm();
        } else {
            settings->show();
        }
    };
    InstanceServer instanceServer(
        app::InstanceChannel::defaultPath(),
        {showWindow, [&](std::function<void(std::string)> answer) {
             if (otherInstance) return answer(app::InstanceChannel::kElsewhere);
             state.stopDrive([&, answer] {
                 log::line("The drive was stopped by `velmora unmount`; the tray keeps running");
                 answer(app::InstanceChannel::kStopped + std::to_string(state.savesKeptAtStop()));
                 statusItems->updateMenu();
             });
         }});
    if (!instanceServer.listen()) {
        log::line("Other starts of Velmora cannot reach this one: " + app::InstanceChannel::defaultPath().string() +
                  " could not be made");
    }

    // Launch.
    appearance.applyTheme();
    statusItems->setup();
    QTimer::singleShot(0, [&] {
        updatePolling();
        if (otherInstance) return;
        if (state.config().isConfigured()) {
            state.startDrive([&] { statusItems->updateMenu(); });
            // Without a tray the settings window is the only way in.
            if (!QSystemTrayIcon::isSystemTrayAvailable()) settings->show();
        } else {
            // A first start: the bucket form (or the account) is what there is to do.
            showWindow();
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
