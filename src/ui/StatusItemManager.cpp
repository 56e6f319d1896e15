/*
 * Keeps a tray icon, its menu and its tooltip in step with the drive, and carries out the menu's
 * commands. The drive is either this program's own, read from the app state, or, when
 * deps_.serviceStatus is set, that of a separate service, read from its status. State changes, a
 * two-second timer and the opening of the menu all lead to currentForm(), which reads the drive
 * into drive_; the menu is then rebuilt, or just the tooltip refreshed if rows and icon are
 * unchanged. Clicks arrive in trigger(), and commands that finish later come back through
 * callbacks that rebuild the menu.
 */
#include "ui/StatusItemManager.h"

#include <QPointer>

#include "app/ActivityText.h"
#include "app/DriveStatusModel.h"
#include "ui/AccountLinks.h"
#include "ui/Background.h"
#include "ui/SymbolIcons.h"

namespace velmora::ui {

// Only wires things up: the tray icon does not exist and the timer does not run until setup().
// State changes can arrive before that, which is why later code checks statusItem_ for null.
StatusItemManager::StatusItemManager(Dependencies dependencies)
    : deps_(std::move(dependencies)), menu_(std::make_unique<QMenu>()) {
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { menuWillOpen(); });
    // Every change of the drive shows at once, in icon, menu and tooltip alike.
    observer_ = deps_.state.addObserver([this](app::AppState::Property) { refreshView(); });
    // Uploads move without a state change, and another instance's drive is only seen in its
    // status file: look at them now and then.
    uploadsTimer_.setInterval(2000);
    connect(&uploadsTimer_, &QTimer::timeout, this, [this] { refresh(); });
}

// The observer captures this, so it must be gone before the object is. The state therefore has to
// outlive the manager.
StatusItemManager::~StatusItemManager() { deps_.state.removeObserver(observer_); }

void StatusItemManager::setup() {
    menu_->setToolTipsVisible(true);
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    icon_ = StatusMenuModel::initialIcon();
    statusItem_->setIcon(SymbolIcons::statusIcon(icon_.symbol));
    statusItem_->setContextMenu(menu_.get());
    // A left click opens the menu too, as in a menu bar.
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click; the context click already opens the menu through
        // setContextMenu().
        if (reason == QSystemTrayIcon::Trigger && statusItem_) {
            // Not every desktop reports where the tray icon is. With an invalid rectangle the menu
            // opens at the pointer.
            QRect area = statusItem_->geometry();
            menu_->popup(area.isValid() ? area.bottomLeft() : QCursor::pos());
        }
    });
    statusItem_->show();
    uploadsTimer_.start();
    updateMenu();
}

// Gathers the facts from the service or from the app state and condenses them into one summary, so
// the icon, the menu, the tooltip and the notices all judge the same reading.
DriveSnapshot StatusItemManager::readDrive() {
    DriveSnapshot drive;
    const app::AppState& state = deps_.state;
    auto journal = [this] { return deps_.journal ? deps_.journal() : app::PendingUploads{}; };
    app::DriveFacts facts;
    if (deps_.serviceStatus) {
        // Kept in a member because openVolume() later needs the mount path. An empty optional
        // counts as the service not running.
        serviceDrive_ = deps_.serviceStatus();
        drive.state = StatusMenuModel::serviceDriveState(serviceDrive_.has_value(),
                                                         serviceDrive_ && serviceDrive_->isMounted);
        // The journal of waiting saves is read only when the service gives no status.
        facts = app::factsOf(serviceDrive_, serviceDrive_ ? app::PendingUploads{} : journal(), state.config());
        // A drive that was never set up keeps that as its reason; the missing service is named
        // only when the setup is complete.
        if (!serviceDrive_ && !facts.notSetUp) facts.lastError = "the Velmora service is not running";
        if (serviceDrive_) drive.report = serviceDrive_->report;
    } else {
        drive.state = StatusMenuModel::driveState(state.config(), state.isMounted(), state.isConnecting());
        facts.driveRuns = state.isMounted();
        facts.starting = state.isConnecting();  // announced when it changes, unlike the start queue
        facts.statusMessage = state.statusMessage();
        facts.lastError = state.lastError();
        facts.report = state.driveReport();
        facts.uploadsRun = state.isServerRunning();
        // While the upload server is stopped, the saves still waiting are taken from the journal,
        // so they go on being counted.
        facts.saves = facts.uploadsRun ? state.pendingUploads() : journal();
        if (!facts.driveRuns) facts.notSetUp = app::notSetUpReason(state.config());
        drive.report = facts.report;
    }
    drive.summary = app::summarize(facts);
    return drive;
}

// More than a getter: it replaces drive_, and refreshToolTip(), refresh() and sayWhyNotOpen()
// depend on that fresh reading.
app::MenuForm StatusItemManager::currentForm() {
    drive_ = readDrive();
    return app::menuForm(StatusMenuModel::accountState(deps_.state.config()), drive_.state, drive_.summary);
}

void StatusItemManager::updateMenu() {
    const app::MenuForm form = currentForm();
    // Deletes the actions the menu owns, and their connections with them, so rebuilding does not
    // pile up handlers.
    menu_->clear();
    const QColor iconColor = menu_->palette().color(QPalette::WindowText);
    for (const MenuEntry& entry : StatusMenuModel::entries(form)) {
        if (entry.separator) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = entry.icon.isEmpty() ? menu_->addAction(entry.title)
                                               : menu_->addAction(SymbolIcons::icon(entry.icon, iconColor), entry.title);
        // Holds the full title even when the visible text is shortened below, so a row can be
        // found by it.
        action->setObjectName(entry.title);
        if (entry.text) {
            // A long reason is cut to the menu's width; the whole line is the row's tooltip (and
            // the status item's).
            const QString shown = menu_->fontMetrics().elidedText(entry.title, Qt::ElideRight, kTextWidth);
            if (shown != entry.title) {
                action->setText(shown);
                action->setToolTip(entry.title);
            }
            // Text rows are information only: they are disabled and get no handler.
            action->setEnabled(false);
            continue;
        }
        // Copied by value because the lambda outlives the list of entries this loop runs over.
        const MenuAction which = entry.action;
        connect(action, &QAction::triggered, this, [this, which] { trigger(which); });
    }
    // Remembered, together with icon_, as what is now on display; refreshView() compares the next
    // reading with them.
    shownRows_ = form.rows;
    icon_ = StatusMenuModel::icon(form);
    if (statusItem_) statusItem_->setIcon(SymbolIcons::statusIcon(icon_.symbol));
    refreshToolTip();
}

void StatusItemManager::refreshToolTip() {
    toolTip_ = StatusMenuModel::toolTip(drive_.summary, drive_.report);
    // The comparison spares the tray a new tooltip on each timer tick when the text is the same.
    if (statusItem_ && statusItem_->toolTip() != toolTip_) statusItem_->setToolTip(toolTip_);
}

// Rebuilds only when the rows or the icon differ, so an open menu is not cleared every two seconds
// for nothing. The tooltip is refreshed either way, as its text can change while the rows stay the
// same.
void StatusItemManager::refreshView() {
    const app::MenuForm form = currentForm();
    if (form.rows != shownRows_ || StatusMenuModel::icon(form) != icon_) {
        updateMenu();
    } else {
        refreshToolTip();
    }
}

// Run by the timer. The state observer calls refreshView() alone, so a state change raises no
// notice until the next tick. refreshView() must come first, because it fills the drive_ that the
// notices are drawn from.
void StatusItemManager::refresh() {
    refreshView();
    if (deps_.notify) {
        // The drive's own uploads only: saves in the journal of a stopped drive are not failing.
        const app::PendingUploads pending = drive_.summary.uploadsRun ? drive_.summary.pending : app::PendingUploads{};
        for (const app::Notice& notice : notifications_.observe(drive_.report, pending, drive_.summary))
            deps_.notify(notice);
    }
}

void StatusItemManager::menuWillOpen() {
    // Reads the stored configuration again, so a change made to it elsewhere shows as soon as the
    // menu opens.
    deps_.state.showStoredConfig(deps_.configStore.load());
    updateMenu();
}

// With a service, the mount path comes from the last status read; a missing status, opener or path
// leads to the explanation instead.
void StatusItemManager::openVolume() {
    if (deps_.serviceStatus) {
        if (serviceDrive_ && deps_.opener && !serviceDrive_->mountPath.empty()) {
            (void)deps_.opener->open(serviceDrive_->mountPath);
        } else {
            sayWhyNotOpen();
        }
        return;
    }
    if (!deps_.state.isMounted()) return sayWhyNotOpen();
    deps_.state.openInFinder();
}

void StatusItemManager::sayWhyNotOpen() {
    // Reads the drive again first, so the reason given is the present one. An alert is preferred,
    // and a notice is used only without an alert presenter.
    updateMenu();
    const QString why = QString::fromStdString(app::headline(drive_.summary));
    if (deps_.alerts) {
        deps_.alerts->present({Alert::Style::warning, "Velmora Cannot Open the Drive", why, {"OK"}});
    } else if (deps_.notify) {
        deps_.notify({"Velmora cannot open the drive", why.toStdString()});
    }
}

void StatusItemManager::quit() {
    // The service's drive goes on without this program; only this program's own uploads stop.
    if (!deps_.serviceStatus && deps_.alerts && deps_.state.isServerRunning()) {
        if (auto question = app::quitQuestion(deps_.state.pendingUploads())) {
            const int answer = deps_.alerts->present({Alert::Style::warning,
                                                      "Quit Velmora?",
                                                      QString::fromStdString(*question),
                                                      {"Quit Anyway", "Keep Running"}});
            // The answer is the index of the button: 0 is "Quit Anyway", and any other value keeps
            // the program running.
            if (answer != 0) return;
        }
    }
    // The callback may run after this object is gone; the QPointer is null then and nothing is
    // called. Otherwise the program terminates only once stopDrive() has reported back.
    QPointer<StatusItemManager> self(this);
    deps_.state.stopDrive([self] {
        if (self && self->deps_.terminate) self->deps_.terminate();
    });
}

// Starting or stopping may take a while, so it runs off the main thread. The worker captures the
// service pointer and not this; the result comes back as nullopt for success or as the error text.
// serviceCommandDone is emitted in both cases.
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
    // startDrive() may call back later, when this object could already be deleted, so its
    // callbacks hold this pointer and test it.
    QPointer<StatusItemManager> self(this);
    switch (action) {
        case MenuAction::openDrive:
            // With a service the drive is not started from here: openVolume() opens it or says why
            // it cannot.
            if (deps_.serviceStatus || deps_.state.isMounted()) {
                openVolume();
            } else {
                deps_.state.startDrive([self] {
                    if (!self) return;
                    self->updateMenu();
                    self->openVolume();  // or say why it cannot be
                });
            }
            break;
        case MenuAction::startDrive:
            deps_.state.startDrive([self] {
                if (self) self->updateMenu();
            });
            break;
        case MenuAction::account:
            // An address that validUrl() turns down opens nothing.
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
            // Calling an empty std::function throws, so an action without a handler is passed
            // over.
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
            quit();
            break;
    }
}

}  // namespace velmora::ui
