// Renders every window, menu and status icon of the desktop application into PNG files, with
// in-memory collaborators: no account, no bucket, no network and none of the user's files.
//
//   velmora_screenshots <output folder>
//
// Runs on whatever Qt platform it is given (scripts/screenshots starts Xvfb and a tray host).
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/AppState.h"
#include "app/ConfigStore.h"
#include "app/DriveServices.h"
#include "app/PathOpener.h"
#include "app/VolumeMounter.h"
#include "core/cache/FileCache.h"
#include "core/net/SimpleHttpClient.h"
#include "ui/AppearanceManager.h"
#include "ui/DesktopServices.h"
#include "ui/DevicePairingWindowController.h"
#include "ui/LoginItem.h"
#include "ui/PreferenceStore.h"
#include "ui/QtMainThread.h"
#include "ui/SettingsWindowController.h"
#include "ui/StatusItemManager.h"
#include "ui/SymbolIcons.h"

namespace velmora::ui::screenshots {
namespace {

// What the running drive reports, set by the tray states below.
struct DriveShown {
    // Uploads still waiting, with their byte counts; this outlives a change of report, so a state
    // can show both an error and waiting saves.
    app::PendingUploads pending;
    drive::DriveReport report;
};
// One function-local instance shared by each Bridge and by run(). Writing to it changes what an
// already running drive reports, with no restart, and the values survive a stop and a new start.
DriveShown& driveShown() {
    static DriveShown shown;
    return shown;
}

// A running drive that serves nothing: no socket is opened, the port is only a number to show, and
// status questions are answered from driveShown() at the moment of the call.
class Bridge final : public app::RunningBridge {
public:
    void stop() override {}
    std::uint16_t port() const override { return 47123; }
    app::PendingUploads pendingUploads() const override { return driveShown().pending; }
    drive::DriveReport report() const override { return driveShown().report; }
    [[nodiscard]] Status updateConfiguration(const config::VelmoraConfig&) override { return Status::success(); }
};

class Services final : public app::DriveServices {
public:
    explicit Services(std::filesystem::path cacheDir) : cacheDir_(std::move(cacheDir)) {}
    // With the hold set, this sleeps on the calling thread until run() clears it. It therefore has
    // to run on another thread than the one pumping events while a start is held, or the
    // "starting" picture could never be taken.
    [[nodiscard]] Result<app::ConnectionTestResult> testConnection(const config::VelmoraConfig&) override {
        // Held while a "starting" state is rendered.
        while (holdConnection) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return app::ConnectionTestResult{true, "Connected"};
    }
    // Atomic because run() flips it while testConnection() may be polling it from another thread.
    std::atomic<bool> holdConnection{false};
    [[nodiscard]] Result<config::ProvisionedBucket> provisionUserBucket(const std::string&,
                                                                        const std::string&) override {
        return Error{"screenshots", 1, "no account service"};
    }
    // Each call opens a new cache object over the same folder, which lies in the throw-away home.
    std::shared_ptr<cache::FileCache> createFileCache() override {
        return std::make_shared<cache::FileCache>(cacheDir_);
    }
    [[nodiscard]] Result<std::unique_ptr<app::RunningBridge>> startServer(const config::VelmoraConfig&,
                                                                         std::shared_ptr<cache::FileCache>) override {
        // The pointer is converted to the base type first, so that Result receives exactly its
        // value type and not a pointer to Bridge.
        return std::unique_ptr<app::RunningBridge>(std::make_unique<Bridge>());
    }

private:
    std::filesystem::path cacheDir_;
};

// Mounting is only a flag here. The target is ignored, and the path reported while mounted is
// fixed text that nothing in this class opens or creates.
class Mounter final : public app::VolumeMounter {
public:
    [[nodiscard]] Status mount(const app::VolumeTarget&) override {
        mounted_ = true;
        return Status::success();
    }
    [[nodiscard]] Status unmount(const std::filesystem::path&) override {
        mounted_ = false;
        return Status::success();
    }
    std::optional<std::filesystem::path> getMountedVolumePath() override {
        if (!mounted_) return std::nullopt;
        return std::filesystem::path("/run/user/1000/gvfs/Velmora");
    }

private:
    bool mounted_ = false;
};

// run() edits `stored` directly, and nobody is notified of that. load() hands out a copy, so a
// changed setting is seen only by code that loads again, which is why menuWillOpen() or a tab
// click follows the edits below.
class MemoryConfigStore final : public app::ConfigStore {
public:
    config::VelmoraConfig stored;
    config::VelmoraConfig load() override { return stored; }
    bool save(const config::VelmoraConfig& c) override {
        stored = c;
        return true;
    }
};

class NoOpener final : public app::PathOpener {
public:
    [[nodiscard]] Status open(const std::filesystem::path&) override { return Status::success(); }
};

class NoAlerts final : public AlertPresenter {
public:
    // Returns at once, so no dialog can block the run, and -1 is not the index of any button.
    int present(const Alert&) override { return -1; }
};

class NoUrls final : public UrlOpener {
public:
    void open(const QUrl&) override {}
};

// Keeps handling events for at least the given time, whatever happens. The 10 caps a single
// processEvents() call; with nothing pending the call returns early and the loop goes round again.
void pump(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The condition is tested before the clock, so one that already holds returns true without
// handling any event. Only the tray check in run() reads the result; after a time-out elsewhere
// the run goes on and pictures what is there by then.
bool waitUntil(const std::function<bool()>& done, int milliseconds = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Written paths go to standard output and failures to standard error. A failure is counted and
// does not stop the run, so one bad picture still leaves the others; the count decides the exit
// status.
class Writer {
public:
    explicit Writer(QDir dir) : dir_(std::move(dir)) {}
    void save(const QPixmap& pixmap, const QString& name) {
        const QString path = dir_.filePath(name + ".png");
        // A null pixmap, such as a screen grab that yielded nothing, counts as a failure just like
        // a file that cannot be written.
        if (pixmap.isNull() || !pixmap.save(path, "PNG")) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            ++failures_;
            return;
        }
        std::printf("%s\n", qPrintable(path));
    }
    int failures() const { return failures_; }

private:
    QDir dir_;
    int failures_ = 0;
};

// The window as the user sees it (with its frame when a window manager draws one).
QPixmap grabWindow(QWidget* window) {
    // Raising and showing only queue work; the pump lets layout and painting finish before the
    // pixels are taken.
    window->raise();
    pump(300);
    return window->grab();
}

// The complete setup from which run() derives the other states by clearing fields: without the
// e-mail it is a bucket of one's own, and without the secret as well it is the incomplete setup
// near the end.
config::VelmoraConfig signedInConfig() {
    config::VelmoraConfig c;
    c.userEmail = "ann@example.org";
    c.accountId = "0123456789abcdef";
    c.accessKeyId = "key";
    c.secretAccessKey = "not-a-secret";
    c.bucketName = "velmora-ann";
    c.uploadSpeed = config::UploadSpeed::kLimited;  // so the rate field shows
    return c;
}

int run(int argc, char** argv) {
    // Without an argument the folder is relative to the current directory.
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");

    // Everything the application might write goes to a throw-away home.
    std::string home = (std::filesystem::temp_directory_path() / "velmora-screenshots-XXXXXX").string();
    // mkdtemp() replaces the trailing X characters in place, so `home` must be a writable string
    // and holds the real folder name only after this call.
    if (!::mkdtemp(home.data())) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const std::filesystem::path root(home);
    for (const char* sub : {".config", ".cache", ".local/share", ".local/state", "cache", "runtime"})
        std::filesystem::create_directories(root / sub);
    // The XDG rules want the runtime folder accessible to its owner alone, and Qt checks this. The
    // variables are set before QApplication exists, so that whatever reads them at start-up
    // already sees the throw-away home.
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / ".local/state").c_str(), 1);

    // Declared outside the block so that the result outlives the application objects. The block
    // ends before the folder is removed, so windows, drive and cache users are destroyed while
    // their files still exist.
    int status = 0;
    {
        QApplication application(argc, argv);
        QDir dir;
        // mkpath() also creates missing parents and succeeds when the folder is already there.
        if (!dir.mkpath(out)) {
            std::fprintf(stderr, "cannot create %s\n", qPrintable(out));
            return 1;
        }
        // The braces matter: with round brackets this line would declare a function instead of an
        // object.
        Writer writer{QDir(out)};

        // The tray host may still be starting.
        const bool trayAvailable = waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000);

        // The collaborators are declared before the AppState built on them. Locals are destroyed
        // in reverse order, so they are still alive while `state` is torn down.
        QtMainThread mainThread;
        Services services(root / "cache");
        Mounter mounter;
        MemoryConfigStore configStore;
        configStore.stored = signedInConfig();
        NoOpener opener;
        MemoryPreferenceStore preferences;
        NoAlerts alerts;
        NoUrls urls;
        net::SimpleHttpClient http;
        AppearanceManager appearance(preferences);
        app::AppState state(app::AppState::Collaborators{mainThread, services, mounter, configStore, opener});

        // The login item points into the throw-away home, so the user's own autostart entry is not
        // touched.
        SettingsWindowController settings(SettingsWindowController::Dependencies{
            state, configStore, preferences, appearance, alerts, urls,
            LoginItem(root / ".config/autostart/com.velmora.drive.desktop", LoginItem::autostartEntryText()), [] {}});
        // The window gets its request from presentRequest() below, not from a server, so
        // provisioning can simply fail.
        DevicePairingWindowController pairing(DevicePairingWindowController::Dependencies{
            state, configStore, http, [](const std::string&, const std::string&) -> Result<config::ProvisionedBucket> {
                return Error{"screenshots", 1, "no account service"};
            },
            [] { return QStringLiteral("http://127.0.0.1:9"); }, [] {}});
        app::PendingUploads journal;  // the saves on disk while the drive is stopped
        StatusItemManager::Dependencies itemDependencies{state, configStore, urls, [] {}, [] {}};
        // Captured by reference: assigning to `journal` later changes what the next refresh of the
        // menu reads.
        itemDependencies.journal = [&journal] { return journal; };
        StatusItemManager items(std::move(itemDependencies));
        // The tray of a computer where the user service runs the drive, with uploads in flight.
        StatusItemManager::Dependencies serviceDependencies{state, configStore, urls, [] {}, [] {}};
        // The numbers agree with each other: 20,000,000 and 28,000,000 bytes make the 48,000,000
        // in total, and the 12,500,000 done all belong to the first file.
        serviceDependencies.serviceStatus = [] {
            app::DriveStatus drive;
            drive.isMounted = true;
            drive.mountPath = "/home/ann/Velmora";
            drive.pendingUploads.count = 2;
            drive.pendingUploads.bytes = 48'000'000;
            drive.pendingUploads.bytesDone = 12'500'000;
            drive.pendingUploads.uploading = {{"Photos/2026/beach.jpg", 12'500'000, 20'000'000},
                                               {"Documents/Taxes 2026.pdf", 0, 28'000'000}};
            return std::optional<app::DriveStatus>(drive);
        };
        // Used only for its menu; setup() is called on `items` alone.
        StatusItemManager serviceItems(std::move(serviceDependencies));
        // Both windows are registered before the first applyTheme(), so that both start in the
        // current theme.
        appearance.addWindow([&](bool dark) { settings.applyTheme(dark); });
        appearance.addWindow([&](bool dark) { pairing.applyTheme(dark); });
        appearance.applyTheme();
        items.setup();

        // A started drive, so the Storage tab has a cache to measure.
        bool started = false;
        state.startDrive([&] { started = true; });
        // The start reports back through a callback, so events must be handled until it has come.
        waitUntil([&] { return started; });

        // The status icons, at tray size and large.
        for (const char* icon :
             {"externaldrive", "externaldrive.badge.checkmark", "externaldrive.badge.xmark",
              "arrow.triangle.2.circlepath.circle", "externaldrive.badge.arrow.up", "externaldrive.badge.clock",
              "externaldrive.badge.offline", "externaldrive.badge.exclamationmark", "externaldrive.badge.info"}) {
            const QIcon qicon = SymbolIcons::statusIcon(icon);
            for (int size : {22, 64}) {
                // Nine icons in two sizes give 18 files, for example
                // status-icon-externaldrive-22.png.
                writer.save(qicon.pixmap(QSize(size, size)),
                            QStringLiteral("status-icon-%1-%2").arg(QString::fromLatin1(icon)).arg(size));
            }
        }

        // Each mode writes nine pictures: four settings tabs, the signed-out account, the pairing
        // window, two status menus and the service menu. The suffix keeps the light and dark sets
        // apart.
        for (const char* mode : {"Light", "Dark"}) {
            appearance.setMode(QString::fromLatin1(mode));
            const QString suffix = QString::fromLatin1(mode).toLower();

            settings.show();
            for (const char* tab : {"General", "Storage", "Encryption", "Account"}) {
                bool measured = false;
                // Connected before the click, since showing the tab may already trigger the
                // signal.
                QMetaObject::Connection c = QObject::connect(&settings, &SettingsWindowController::storageUsingDisplayed,
                                                             [&] { measured = true; });
                settings.toolbarTabClicked(QString::fromLatin1(tab));
                // Only this tab waits for a result, because the measured size arrives later by
                // signal. After three seconds the tab is pictured as it is.
                if (QString::fromLatin1(tab) == "Storage") {
                    settings.updateStorageUsingDisplay();
                    waitUntil([&] { return measured; }, 3000);
                }
                // The lambda refers to `measured`, which dies at the end of this turn. Left
                // connected, a later signal would write to a variable that is gone.
                QObject::disconnect(c);
                writer.save(grabWindow(settings.window()),
                            QStringLiteral("settings-%1-%2").arg(QString::fromLatin1(tab).toLower(), suffix));
            }
            // The Account tab of a computer nobody is signed in on.
            configStore.stored.userEmail = "";
            // Clicked again although Account was the last tab, because the edited store tells
            // nobody that the e-mail is gone.
            settings.toolbarTabClicked("Account");
            {
                // With the outcome of a connection test under the bucket form.
                bool tested = false;
                QMetaObject::Connection c = QObject::connect(&settings, &SettingsWindowController::connectionTested,
                                                             [&] { tested = true; });
                // The outcome comes by signal, here "Connected" from Services; the picture is
                // taken after the wait so that it can include that text.
                settings.testConnectionClicked();
                waitUntil([&] { return tested; }, 3000);
                QObject::disconnect(c);
            }
            writer.save(grabWindow(settings.window()), QStringLiteral("settings-account-signed-out-%1").arg(suffix));
            // Put back before the next tab and the pairing window, which are pictured as signed
            // in.
            configStore.stored.userEmail = "ann@example.org";
            settings.toolbarTabClicked("General");
            settings.window()->hide();

            pairing.presentRequest("req-1", "482 913", "Firefox on Linux", "ann@example.org");
            writer.save(grabWindow(pairing.window()), QStringLiteral("pairing-%1").arg(suffix));
            pairing.window()->hide();

            // Both forms of the status menu, opened as the tray opens them.
            for (bool signedIn : {true, false}) {
                configStore.stored.userEmail = signedIn ? "ann@example.org" : "";
                QMenu* menu = items.menu();
                // Must follow the change of the e-mail and precede the popup, so that the menu
                // matches the form being pictured.
                items.menuWillOpen();
                // popup() returns at once, whereas exec() would run its own loop until the menu
                // closed and never reach the grab.
                menu->popup(QPoint(200, 40));
                pump(300);
                writer.save(menu->grab(), QStringLiteral("status-menu-%1-%2")
                                              .arg(signedIn ? QStringLiteral("signed-in") : QStringLiteral("signed-out"), suffix));
                menu->hide();
            }
            // The loop above ends signed out, so the e-mail is restored and the menu brought up to
            // date before the next mode.
            configStore.stored.userEmail = "ann@example.org";
            items.menuWillOpen();
            {
                QMenu* menu = serviceItems.menu();
                serviceItems.menuWillOpen();
                menu->popup(QPoint(200, 40));
                pump(300);
                writer.save(menu->grab(), QStringLiteral("status-menu-service-%1").arg(suffix));
                menu->hide();
            }
        }

        // Every state of the drive as the tray shows it: the menu, the tooltip's text and the icon
        // in the tray host.
        appearance.setMode("Light");
        // Pictures whatever state is set at the moment of the call. Callers change driveShown(),
        // the journal or the drive first; after a change of the stored configuration they also
        // call menuWillOpen(), since only refresh() is done here.
        auto trayState = [&](const QString& name) {
            items.refresh();
            QMenu* menu = items.menu();
            menu->popup(QPoint(200, 40));
            pump(300);
            writer.save(menu->grab(), "tray-" + name + "-menu");
            menu->hide();
            std::ofstream(QDir(out).filePath("tray-" + name + "-tooltip.txt").toStdString())
                << items.toolTip().toStdString() << "\n";
            if (trayAvailable) {
                // The icon is drawn by the tray host, a separate process, which needs time to
                // repaint after the refresh.
                pump(300);
                if (QScreen* screen = QGuiApplication::primaryScreen()) {
                    // right() is the last column, not the width. On a screen 1280 wide starting at
                    // 0 it is 1279, so the grab covers columns 1160 to 1279.
                    const QRect corner(screen->geometry().right() - 119, 0, 120, 28);
                    // Window 0 stands for the whole screen; the host's window is not a widget of
                    // this application and cannot be grabbed as one.
                    writer.save(screen->grabWindow(0, corner.x(), corner.y(), corner.width(), corner.height()),
                                "tray-" + name + "-icon");
                }
            }
        };
        configStore.stored.userEmail.clear();  // a bucket of one's own
        items.menuWillOpen();
        trayState("connected");
        // Three saves of 150,000,000 bytes, of which the video takes 143,000,000, leaving
        // 7,000,000 for the two that have not begun.
        driveShown().pending.count = 3;
        driveShown().pending.bytes = 150'000'000;
        driveShown().pending.bytesDone = 20'000'000;
        driveShown().pending.uploading = {{"Videos/holiday.mp4", 20'000'000, 143'000'000}};
        trayState("uploading");
        // Only the progress is cleared. Count and total stay, so the offline and failing states
        // below still show three saves waiting.
        driveShown().pending.uploading.clear();
        driveShown().pending.bytesDone = 0;
        driveShown().report.offline = true;
        // Counted back from now, so the outage is twelve minutes old in any run.
        driveShown().report.offlineSince = std::chrono::system_clock::now() - std::chrono::minutes(12);
        trayState("offline");
        // An empty report ends the outage; otherwise the error would be shown together with it.
        driveShown().report = {};
        driveShown().report.lastError =
            "The secret access key is wrong (SignatureDoesNotMatch): check it with velmora config set secretAccessKey";
        trayState("failing");
        driveShown().report = {};
        // The waiting saves go too, so that the next state shows the unchecked writes alone.
        driveShown().pending = {};
        driveShown().report.writesUnchecked = true;
        trayState("service-lacks-conditional-writes");
        driveShown().report = {};
        {
            bool stopped = false;
            state.stopDrive([&] { stopped = true; });
            waitUntil([&] { return stopped; });
        }
        trayState("stopped");
        journal.count = 2;
        // 14 MiB, that is 14,680,064 bytes. With the drive stopped there is no Bridge to ask, so
        // the waiting saves come from the journal.
        journal.bytes = 14 << 20;
        trayState("stopped-pending-saves");
        {
            // Set before the start; otherwise the connection test could be over before the menu is
            // pictured.
            services.holdConnection = true;
            bool restarted = false;
            state.startDrive([&] { restarted = true; });
            waitUntil([&] { return state.isConnecting(); });
            trayState("starting");
            // Released before waiting for the start, which cannot finish while the test is held.
            services.holdConnection = false;
            waitUntil([&] { return restarted; });
            bool stopped = false;
            // The states that follow are those of a stopped drive, so this start is undone again.
            state.stopDrive([&] { stopped = true; });
            waitUntil([&] { return stopped; });
        }
        journal = {};
        // Copied after the e-mail was cleared, so restoring it gives the setup with a bucket of
        // one's own, not the signed-in one.
        const config::VelmoraConfig setUp = configStore.stored;
        configStore.stored = config::VelmoraConfig{};
        items.menuWillOpen();
        trayState("not-set-up");
        configStore.stored = setUp;
        configStore.stored.userEmail.clear();
        // Account, access key and bucket stay filled in; only the secret is missing, unlike the
        // wholly empty setup before.
        configStore.stored.secretAccessKey.clear();
        items.menuWillOpen();
        // Set after menuWillOpen() but still shown, because trayState() refreshes first.
        journal.count = 1;
        journal.bytes = 30'000'000;
        trayState("not-set-up-secret-missing-pending-saves");
        journal = {};
        configStore.stored = setUp;
        items.menuWillOpen();

        // The whole screen with the tray host (when one runs), showing the status item.
        if (trayAvailable) {
            pump(500);
            if (QScreen* screen = QGuiApplication::primaryScreen()) {
                // The top right corner, where scripts/screenshots puts the tray host.
                const QRect corner(screen->geometry().right() - 199, 0, 200, 40);
                writer.save(screen->grabWindow(0, corner.x(), corner.y(), corner.width(), corner.height()),
                            "status-item-in-tray");
            }
        } else {
            // A missing tray is reported but not counted as a failure, so the exit status can
            // still be 0.
            std::fprintf(stderr, "no system tray: status-item-in-tray.png not written\n");
        }

        bool stopped = false;
        state.stopDrive([&] { stopped = true; });
        waitUntil([&] { return stopped; });
        // Read here because the writer ends with this block.
        status = writer.failures() == 0 ? 0 : 1;
    }
    std::error_code ignored;
    // The error code overload does not throw on a file system error, so a folder that cannot be
    // removed leaves the exit status as it is.
    std::filesystem::remove_all(root, ignored);
    return status;
}

}  // namespace
}  // namespace velmora::ui::screenshots

int main(int argc, char** argv) { return velmora::ui::screenshots::run(argc, argv); }
