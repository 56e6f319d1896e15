#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "app/AppState.h"
#include "app/ConfigStore.h"
#include "app/NotificationPolicy.h"
#include "app/PathOpener.h"
#include "app/StatusFile.h"
#include "app/UserService.h"
#include "ui/DesktopServices.h"
#include "ui/StatusMenuModel.h"

namespace velmora::ui {

// The status (tray) item: its icon shows the drive's state (not the account's), its tooltip and
// the menu's state line what the drive is doing, and the menu (app::menuForm) lists the uploads in
// flight and offers the drive, the account website or log-in, the settings and quit.
//
// The drive is this program's own, or, when another instance holds the drive (the user service
// running `velmora mount`), that one as its status file shows it, with the service's start and
// stop instead of a second drive.
//
// Icon, menu and tooltip are rendered from one summary of the drive (app::summarize), made again
// at every change the controller announces and at every status refresh (each 2 seconds, for the
// bytes of uploads and another instance's drive): the menu is rebuilt when its rows changed (also
// while it is open), and troubles worth a notification go to `notify` (app::NotificationPolicy
// decides which). Quit asks first while the drive still has saves to upload.
//
// One per process, made by the entry point. Main thread only.
class StatusItemManager final : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        app::AppState& state;
        app::ConfigStore& configStore;
        UrlOpener& urls;
        std::function<void()> showSettings;
        // Ends the application (after the drive has stopped).
        std::function<void()> terminate;
        // Shows a desktop notification; none: nothing is shown.
        std::function<void(const app::Notice&)> notify = {};
        // Set when another instance runs the drive: its status (nothing while none runs).
        std::function<std::optional<app::DriveStatus>()> serviceStatus = {};
        // With serviceStatus: starts and stops the service, and opens its drive.
        app::UserService* service = nullptr;
        app::PathOpener* opener = nullptr;
        // Asks before quitting with saves not uploaded, and says why the drive cannot be opened;
        // none: quit without asking, and a drive that cannot be opened is only shown in the menu.
        AlertPresenter* alerts = nullptr;
        // The saves in the journal on disk, read while no drive runs here; none: nothing is read.
        std::function<app::PendingUploads()> journal = {};
        // The "Recently Deleted..." window; none: the command does nothing.
        std::function<void()> showRecentlyDeleted = {};
    };

    explicit StatusItemManager(Dependencies dependencies);
    // Text rows wider than this (pixels) are cut with an ellipsis; their tooltip holds them whole.
    static constexpr int kTextWidth = 680;
    ~StatusItemManager() override;

    // Creates the tray item with its menu and builds the menu.
    void setup();
    // Rebuilds the menu and the icon from the current state.
    void updateMenu();
    // Called just before the menu shows: reloads the configuration, then rebuilds.
    void menuWillOpen();
    // A status refresh: the tooltip, the menu when its rows changed, the notifications.
    void refresh();
    // Runs a menu command.
    void trigger(MenuAction action);

    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    const StatusIcon& currentIcon() const { return icon_; }
    QString toolTip() const { return toolTip_; }
    // The drive as last read.
    const DriveSnapshot& drive() const { return drive_; }

signals:
    // A service start or stop has ended (tests wait for it).
    void serviceCommandDone();

private:
    DriveSnapshot readDrive();
    app::MenuForm currentForm();
    void openVolume();
    void refreshView();
    void refreshToolTip();
    void quit();
    // Says why the drive cannot be opened (the summary's headline).
    void sayWhyNotOpen();
    void runServiceCommand(bool start);

    Dependencies deps_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    StatusIcon icon_ = StatusMenuModel::initialIcon();
    QString toolTip_;
    DriveSnapshot drive_;
    std::optional<app::DriveStatus> serviceDrive_;
    std::vector<app::MenuRow> shownRows_;
    app::NotificationPolicy notifications_;
    QTimer uploadsTimer_;
    app::AppState::ObserverId observer_ = 0;
};

}  // namespace velmora::ui
