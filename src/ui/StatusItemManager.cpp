#include "ui/StatusItemManager.h"

#include <QPointer>

#include "app/ActivityText.h"
#include "ui/AccountLinks.h"
#include "ui/Background.h"
#include "ui/SymbolIcons.h"

namespace velmora::ui {

StatusItemManager::StatusItemManager(Dependencies dependencies)
    : deps_(std::move(dependencies)), menu_(std::make_unique<QMenu>()) {
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { menuWillOpen(); });
    observer_ = deps_.state.addObserver([this](app::AppState::Property property) {
        if (property == app::AppState::Property::isMounted || property == app::AppState::Property::isConnecting) {
            updateMenu();
        }
    });
    // Uploads move without a state change, and another instance's drive is only seen in its
    // status file: look at them now and then.
    uploadsTimer_.setInterval(2000);
    connect(&uploadsTimer_, &QTimer::timeout, this, [this] { refresh(); });
}

StatusItemManager::~StatusItemManager() { deps_.state.removeObserver(observer_); }

void StatusItemManager::setup() {
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    icon_ = StatusMenuModel::initialIcon();
    statusItem_->setIcon(SymbolIcons::statusIcon(icon_.symbol));
    statusItem_->setContextMenu(menu_.get());
    // A left click opens the menu too, as in a menu bar.
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && statusItem_) {
            QRect area = statusItem_->geometry();
            menu_->popup(area.isValid() ? area.bottomLeft() : QCursor::pos());
        }
    });
    statusItem_->show();
    uploadsTimer_.start();
    updateMenu();
}

DriveSnapshot StatusItemManager::readDrive() {
    DriveSnapshot drive;
    if (deps_.serviceStatus) {
        serviceDrive_ = deps_.serviceStatus();
        drive.state = StatusMenuModel::serviceDriveState(serviceDrive_.has_value(),
                                                         serviceDrive_ && serviceDrive_->isMounted);
        if (serviceDrive_) {
            drive.pending = serviceDrive_->pendingUploads;
            drive.report = serviceDrive_->report;
            drive.statusMessage = serviceDrive_->statusMessage;
            drive.lastError = serviceDrive_->lastError;
        }
        return drive;
    }
    const app::AppState& state = deps_.state;
    drive.state = StatusMenuModel::driveState(state.config(), state.isMounted(), state.isConnecting());
    drive.pending = state.pendingUploads();
    drive.report = state.driveReport();
    drive.statusMessage = state.statusMessage();
    drive.lastError = state.lastError();
    return drive;
}

app::MenuForm StatusItemManager::currentForm() {
    drive_ = readDrive();
    const app::AccountState account = StatusMenuModel::isSignedIn(deps_.state.config().userEmail)
                                          ? app::AccountState::signedIn
                                          : app::AccountState::signedOut;
    const bool running =
        drive_.state == app::DriveState::running || drive_.state == app::DriveState::serviceRunning;
    return app::menuForm(account, drive_.state, StatusMenuModel::stateLine(drive_),
                         running ? app::uploadingLines(drive_.pending) : std::vector<std::string>{});
}

void StatusItemManager::updateMenu() {
    const app::MenuForm form = currentForm();
    menu_->clear();
    const QColor iconColor = menu_->palette().color(QPalette::WindowText);
    for (const MenuEntry& entry : StatusMenuModel::entries(form)) {
        if (entry.separator) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = entry.icon.isEmpty() ? menu_->addAction(entry.title)
                                               : menu_->addAction(SymbolIcons::icon(entry.icon, iconColor), entry.title);
        action->setObjectName(entry.title);
        if (entry.text) {
            action->setEnabled(false);
            continue;
        }
        const MenuAction which = entry.action;
        connect(action, &QAction::triggered, this, [this, which] { trigger(which); });
    }
    shownRows_ = form.rows;
    icon_ = StatusMenuModel::icon(form);
    if (statusItem_) statusItem_->setIcon(SymbolIcons::statusIcon(icon_.symbol));
    refreshToolTip();
}

void StatusItemManager::refreshToolTip() {
    toolTip_ = StatusMenuModel::toolTip(StatusMenuModel::stateLine(drive_), drive_.report);
    if (statusItem_ && statusItem_->toolTip() != toolTip_) statusItem_->setToolTip(toolTip_);
}

void StatusItemManager::refresh() {
    const app::MenuForm form = currentForm();
    if (form.rows != shownRows_ || StatusMenuModel::icon(form) != icon_) {
        updateMenu();
    } else {
        refreshToolTip();
    }
    if (deps_.notify) {
        for (const app::Notice& notice : notifications_.observe(drive_.report, drive_.pending)) deps_.notify(notice);
    }
}

void StatusItemManager::menuWillOpen() {
    deps_.state.showStoredConfig(deps_.configStore.load());
    updateMenu();
}

void StatusItemManager::openVolume() {
    if (deps_.serviceStatus) {
        if (serviceDrive_ && deps_.opener && !serviceDrive_->mountPath.empty()) {
            (void)deps_.opener->open(serviceDrive_->mountPath);
        }
        return;
    }
    deps_.state.openInFinder();
}

void StatusItemManager::runServiceCommand(bool start) {
    if (!deps_.service) return;
    app::UserService* service = deps_.service;
    offMainThread<std::optional<std::string>>(
        this,
        [service, start]() -> std::optional<std::string> {
            Status done = start ? service->start() : service->stop();
            if (done.ok()) return std::nullopt;
            return done.error().description;
        },
        [this](std::optional<std::string> refused) {
            if (refused && deps_.notify) deps_.notify({"Velmora service", *refused});
            updateMenu();
            emit serviceCommandDone();
        });
}

void StatusItemManager::trigger(MenuAction action) {
    QPointer<StatusItemManager> self(this);
    switch (action) {
        case MenuAction::openDrive:
            if (deps_.serviceStatus || deps_.state.isMounted()) {
                openVolume();
            } else {
                deps_.state.startDrive([self] {
                    if (!self) return;
                    self->updateMenu();
                    self->openVolume();  // whatever the start's outcome
                });
            }
            break;
        case MenuAction::account:
            if (auto url = AccountLinks::validUrl(
                    AccountLinks::accountUrl(QString::fromStdString(deps_.state.config().userEmail)))) {
                deps_.urls.open(*url);
            }
            break;
        case MenuAction::login:
            if (auto url = AccountLinks::validUrl(AccountLinks::loginUrl())) deps_.urls.open(*url);
            break;
        case MenuAction::feedback:
            if (auto url = AccountLinks::validUrl(AccountLinks::feedbackUrl())) deps_.urls.open(*url);
            break;
        case MenuAction::settings:
            if (deps_.showSettings) deps_.showSettings();
            break;
        case MenuAction::recentlyDeleted:
            if (deps_.showRecentlyDeleted) deps_.showRecentlyDeleted();
            break;
        case MenuAction::startService:
            runServiceCommand(true);
            break;
        case MenuAction::stopService:
            runServiceCommand(false);
            break;
        case MenuAction::quit:
            deps_.state.stopDrive([self] {
                if (self && self->deps_.terminate) self->deps_.terminate();
            });
            break;
    }
}

}  // namespace velmora::ui
