#include "ui/StatusItemManager.h"

#include <QKeySequence>
#include <QPointer>

#include "ui/AccountLinks.h"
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
    // Uploads move without a state change; look at them now and then.
    uploadsTimer_.setInterval(2000);
    connect(&uploadsTimer_, &QTimer::timeout, this, [this] { refreshToolTip(); });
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

void StatusItemManager::updateMenu() {
    menu_->clear();
    const app::AppState& state = deps_.state;
    const bool signedIn = StatusMenuModel::isSignedIn(state.config().userEmail);
    const QColor iconColor = menu_->palette().color(QPalette::WindowText);
    for (const MenuEntry& entry : StatusMenuModel::entries(signedIn)) {
        if (entry.separator) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(SymbolIcons::icon(entry.icon, iconColor), entry.title);
        action->setObjectName(entry.title);
        action->setToolTip(entry.iconDescription);
        if (!entry.shortcut.isEmpty()) {
            action->setShortcut(QKeySequence(entry.shortcut, QKeySequence::PortableText));
            action->setShortcutVisibleInContextMenu(true);
        }
        action->setEnabled(true);
        const MenuAction which = entry.action;
        connect(action, &QAction::triggered, this, [this, which] { trigger(which); });
    }
    icon_ = StatusMenuModel::icon(signedIn, state.isMounted(), state.isConnecting());
    if (statusItem_) statusItem_->setIcon(SymbolIcons::statusIcon(icon_.symbol));
    refreshToolTip();
}

void StatusItemManager::refreshToolTip() {
    toolTip_ = StatusMenuModel::toolTip(icon_, deps_.state.pendingUploads().count, deps_.state.driveReport());
    if (statusItem_ && statusItem_->toolTip() != toolTip_) statusItem_->setToolTip(toolTip_);
}

void StatusItemManager::menuWillOpen() {
    deps_.state.showStoredConfig(deps_.configStore.load());
    updateMenu();
}

void StatusItemManager::openVolume() { deps_.state.openInFinder(); }

void StatusItemManager::trigger(MenuAction action) {
    QPointer<StatusItemManager> self(this);
    switch (action) {
        case MenuAction::search:
        case MenuAction::openFinder:
            if (deps_.state.isMounted()) {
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
        case MenuAction::quit:
            deps_.state.stopDrive([self] {
                if (self && self->deps_.terminate) self->deps_.terminate();
            });
            break;
    }
}

}  // namespace velmora::ui
