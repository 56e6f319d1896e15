#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/AppState.h"
#include "app/ConfigStore.h"
#include "ui/DesktopServices.h"
#include "ui/StatusMenuModel.h"

namespace velmora::ui {

// The status (tray) item: its icon shows the drive's state, its tooltip the uploads still
// pending, and its menu, rebuilt each time it opens from the freshly loaded configuration, offers
// the drive, the account website, feedback, the settings and quit (or log-in and quit when
// nobody is signed in).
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
    };

    explicit StatusItemManager(Dependencies dependencies);
    ~StatusItemManager() override;

    // Creates the tray item with its menu and builds the menu.
    void setup();
    // Rebuilds the menu and the icon from the current state.
    void updateMenu();
    // Called just before the menu shows: reloads the configuration, then rebuilds.
    void menuWillOpen();
    // Runs a menu command.
    void trigger(MenuAction action);

    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    const StatusIcon& currentIcon() const { return icon_; }
    QString toolTip() const { return toolTip_; }

private:
    void openVolume();
    void refreshToolTip();

    Dependencies deps_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    StatusIcon icon_ = StatusMenuModel::initialIcon();
    QString toolTip_;
    QTimer uploadsTimer_;
    app::AppState::ObserverId observer_ = 0;
};

}  // namespace velmora::ui
