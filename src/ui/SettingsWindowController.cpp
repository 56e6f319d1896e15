/*
 * Builds the settings window as a toolbar over a fixed-width container that shows one tab view at
 * a time. The input and status widgets are created once, before any view, and their signals are
 * connected once; a view borrows them, and retireView() rescues them before a view is deleted.
 * Stored configuration travels from the config store into the app state and from there into the
 * controls, while a user's edit goes through actions_ and then refills the controls. Because
 * colours are fixed when a view is built, a theme change throws all views away and rebuilds the
 * current one. switchToTab() is the one place that swaps views and sets the window's height.
 */
#include "ui/SettingsWindowController.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "BuildSettings.h"
#include "core/cache/FileCache.h"
#include "ui/Background.h"
#include "ui/CardView.h"
#include "ui/RecoveryKeys.h"
#include "ui/SettingsWidgets.h"
#include "ui/StatusMenuModel.h"
#include "ui/SymbolIcons.h"
#include "ui/WindowPresentation.h"

namespace velmora::ui {

using namespace settings;

// These strings are also keys: setupToolbar() stores them as action data, refreshToolbarIcons()
// looks icons up by them, and view object names are made from them ("Storage" gives
// "StorageView"). Renaming one here means renaming it in kSymbols too.
QString SettingsWindowController::rawValue(TabIdentifier tab) {
    switch (tab) {
        case TabIdentifier::general:
            return "General";
        case TabIdentifier::storage:
            return "Storage";
        case TabIdentifier::encryption:
            return "Encryption";
        case TabIdentifier::account:
            return "Account";
    }
    return {};
}

// Inverse of rawValue(), by comparing with the string of each tab in turn. The match is exact, so
// "Storage" gives the storage tab while "storage" gives nullopt.
std::optional<TabIdentifier> SettingsWindowController::tabFromRawValue(const QString& text) {
    for (TabIdentifier tab :
         {TabIdentifier::general, TabIdentifier::storage, TabIdentifier::encryption, TabIdentifier::account}) {
        if (rawValue(tab) == text) return tab;
    }
    return std::nullopt;
}

// Heights are in pixels. The Account height depends on the account state at the moment of the
// call, so after a sign-in or sign-out the window takes its new height only when switchToTab()
// runs again.
int SettingsWindowController::contentHeight(TabIdentifier tab) const {
    switch (tab) {
        case TabIdentifier::general:
            return 620;
        case TabIdentifier::storage:
            return 390;
        case TabIdentifier::encryption:
            return 310;
        case TabIdentifier::account:
            // Without an account: the bucket form, below the log-in unless a bucket of one's own is set up.
            switch (StatusMenuModel::accountState(deps_.state.config())) {
                case app::AccountState::signedIn:
                    return 260;
                case app::AccountState::ownBucket:
                    return 300;
                case app::AccountState::signedOut:
                    return 470;
            }
            return 470;
    }
    return 600;
}

// The initialiser of actions_ reads deps_, not the parameter, which has been moved from by then;
// deps_ must therefore stay declared before actions_. In the body, the controls, the toolbar, the
// container and parking_ must all exist before the first switchToTab(), which uses them to build
// and place a view.
SettingsWindowController::SettingsWindowController(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      actions_(deps_.state, deps_.configStore,
               {[] { return RecoveryKeys::recoveryKey().toStdString(); },
                [] { return RecoveryKeys::defaultPassphrase().toStdString(); }}) {
    createControls();

    // Created without a parent, so window_ is the sole owner. The flags name the title bar, close
    // and minimise buttons and leave maximising out, since the content has a fixed size.
    window_ = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                     Qt::WindowMinimizeButtonHint);
    window_->setWindowTitle(kWindowTitle);
    window_->setObjectName("VelmoraSettingsWindow");
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Ties the window to the layout's size hint: the user cannot resize it, and it follows
    // containerView_ whenever that gets a new fixed size.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    setupToolbar();
    layout->addWidget(toolbar_);

    contentView_ = new QWidget;
    contentView_->setAutoFillBackground(true);
    auto* contentLayout = new QVBoxLayout(contentView_);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    containerView_ = new QWidget;
    // A starting height only; switchToTab() replaces it with the tab's own height.
    containerView_->setFixedSize(kTabWidth, 600);
    contentLayout->addWidget(containerView_);
    auto* containerLayout = new QVBoxLayout(containerView_);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(contentView_);

    // A child of the window but in no layout, and hidden, so controls moved here take no space,
    // are not seen, and are still destroyed with the window.
    parking_ = new QWidget(window_.get());
    parking_->hide();

    switchToTab(TabIdentifier::general);
    loadConfigValues();
    // The General view above was built with the default dark_ value. This call sets the real
    // theme, discards that view and builds it again in the right colours.
    applyTheme(deps_.appearance.isDark());
}

// Destroying window_ also destroys the toolbar, the container and parking_ with their children, so
// the raw pointers to them need no delete.
SettingsWindowController::~SettingsWindowController() = default;

// The controls start without a parent and get one when a tab view places them. Connecting here,
// and not in the code that builds views, keeps one connection per signal however often a view is
// rebuilt.
void SettingsWindowController::createControls() {
    Controls& c = controls_;
    c.loginSwitch = new SwitchControl;
    c.uploadSpeedPopup = makePopup({"As fast as possible", "Limited", "Adaptive"}, 164);
    c.uploadRateField = new QDoubleSpinBox;
    // The spin box clamps to this range. With one decimal, 0.1 is the smallest value above zero,
    // so a limit of zero cannot be entered.
    c.uploadRateField->setRange(0.1, 1000.0);
    c.uploadRateField->setDecimals(1);
    c.uploadRateField->setSingleStep(0.5);
    c.uploadRateField->setSuffix(" MB/s");
    c.uploadRateField->setFixedSize(96, 26);
    c.uploadRateField->setFont(systemFont(13));
    c.themeModePopup = makePopup(Preferences::themeModes(), 124);
    c.driveIconPopup = makePopup(Preferences::driveIcons(), 124);
    c.homeLinkSwitch = new SwitchControl;
#ifdef __APPLE__
    c.searchShortcutLabel = makeLabel(QString::fromUtf8("\u2303\u2325O"), systemFont(13, QFont::Medium));
    c.searchShortcutLabel->setFixedWidth(64);
    c.searchShortcutLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
#else
    // Code that walks or styles the controls has to allow for this null, as styleControls() and
    // retireView() do.
    c.searchShortcutLabel = nullptr;
#endif
    c.autoUpdateRow = new QWidget;
    c.autoUpdateSwitch = new SwitchControl;
    c.autoUpdateSwitch->setChecked(true);
    c.autoUpdateSwitch->setEnabled(false);  // the system's unattended upgrades decide
    // Hidden explicitly, so showing the tab view around it does not reveal it. show() calls
    // refreshAutoUpdateRow() each time the window is presented.
    c.autoUpdateRow->hide();
    c.sendReportsSwitch = new SwitchControl;
    c.versionLabel = makeLabel(QString("Version ") + build::kVersion, systemFont(12.5));
    c.checkUpdatesButton = makeButton("Check for Updates...", systemFont(12), 154, 28);
    c.spacePopup = makePopup(Preferences::spaceLimits(), 124);
    c.spaceCustomField = new QDoubleSpinBox;
    c.spaceCustomField->setRange(0.5, 100000.0);
    c.spaceCustomField->setDecimals(1);
    c.spaceCustomField->setSuffix(" GB");
    c.spaceCustomField->setFixedSize(96, 26);
    c.spaceCustomField->setFont(systemFont(13));
    c.storageUsingLabel = makeLabel("0 KB", systemFont(13));
    c.storageUsingLabel->setFixedWidth(110);
    c.storageUsingLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    c.freeUpSpaceButton = makeButton("Remove Recent Files...", systemFont(12), 172, 28);
    c.safetyNetLabel = makeLabel("", systemFont(13));
    c.safetyNetLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    c.encryptionSwitch = new SwitchControl;
    c.e2eeStatusValueLabel = makeLabel("All files encrypted", systemFont(13));
    c.e2eeStatusIcon = new QLabel;
    c.e2eeStatusIcon->setFixedSize(16, 16);
    c.recoveryStatusIcon = new QLabel;
    c.recoveryStatusIcon->setFixedSize(16, 16);
    c.recoveryStatusValueLabel = makeLabel("Saved", systemFont(13));
    c.showKeyButton = makeButton("Show Recovery Key...", systemFont(12), 156, 28);
    c.makeKeyButton = makeButton("Make a New Key...", systemFont(12), 146, 28);
    c.accountEmailLabel = makeLabel("", systemFont(13));
    c.accountEmailLabel->setFixedWidth(350);
    c.accountEmailLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    c.openInBrowserButton = makeButton("Open in Browser...", systemFont(12), 142, 28);
#ifdef __APPLE__
    c.signOutButton = makeButton("Sign Out of This Mac...", systemFont(13), 220, 32);
#else
    c.signOutButton = makeButton("Sign Out of This Computer...", systemFont(13), 240, 32);
#endif
    c.loginButton = makeButton("Log In with Browser...", systemFont(13, QFont::DemiBold), 180, 34);
    auto field = [](const QString& placeholder) {
        auto* edit = new QLineEdit;
        edit->setPlaceholderText(placeholder);
        edit->setFixedSize(260, 26);
        edit->setFont(systemFont(13));
        return edit;
    };
    c.endpointField = field("Account ID or https://endpoint");
    c.endpointField->setObjectName("endpointField");
    c.accessKeyField = field("Access key ID");
    c.accessKeyField->setObjectName("accessKeyField");
    c.secretField = field("Secret access key");
    c.secretField->setObjectName("secretField");
    c.secretField->setEchoMode(QLineEdit::Password);
    c.bucketField = field("Bucket name");
    c.bucketField->setObjectName("bucketField");
    c.testConnectionButton = makeButton("Test Connection", systemFont(12), 130, 28);
    c.connectButton = makeButton("Connect", systemFont(12, QFont::DemiBold), 100, 28);
    c.connectionResultLabel = makeLabel("", systemFont(11));
    c.connectionResultLabel->setWordWrap(true);
    // With word wrap, the fixed width makes a long message grow downwards and not sideways.
    c.connectionResultLabel->setFixedWidth(440);
    c.connectionResultLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // User actions only: programmatic changes (loading values) trigger nothing.
    connect(c.loginSwitch, &QAbstractButton::clicked, this, [this] { loginSwitchChanged(); });
    // activated also fires when the user picks the item already selected, so the popup handlers
    // must cope with an unchanged choice.
    connect(c.uploadSpeedPopup, &QComboBox::activated, this, [this] { uploadSpeedChanged(); });
    // editingFinished fires on Return and on loss of focus, not on each keystroke. It can come
    // without any change of the value.
    connect(c.uploadRateField, &QAbstractSpinBox::editingFinished, this, [this] { uploadRateChanged(); });
    connect(c.themeModePopup, &QComboBox::activated, this, [this] { themeModeChanged(); });
    connect(c.driveIconPopup, &QComboBox::activated, this, [this] { driveIconChanged(); });
    connect(c.homeLinkSwitch, &QAbstractButton::clicked, this, [this] { homeLinkToggled(); });
    connect(c.checkUpdatesButton, &QPushButton::clicked, this, [this] { checkUpdatesClicked(); });
    connect(c.sendReportsSwitch, &QAbstractButton::clicked, this, [this] { sendReportsToggled(); });
    connect(c.spacePopup, &QComboBox::activated, this, [this] { spaceLimitChanged(); });
    connect(c.spaceCustomField, &QAbstractSpinBox::editingFinished, this, [this] { spaceCustomChanged(); });
    connect(c.freeUpSpaceButton, &QPushButton::clicked, this, [this] { freeUpSpaceClicked(); });
    connect(c.encryptionSwitch, &QAbstractButton::clicked, this, [this] { encryptionSwitchToggled(); });
    connect(c.showKeyButton, &QPushButton::clicked, this, [this] { showKeyClicked(); });
    connect(c.makeKeyButton, &QPushButton::clicked, this, [this] { makeKeyClicked(); });
    connect(c.openInBrowserButton, &QPushButton::clicked, this, [this] { openInBrowserClicked(); });
    connect(c.signOutButton, &QPushButton::clicked, this, [this] { signOutClicked(); });
    connect(c.loginButton, &QPushButton::clicked, this, [this] { loginClicked(); });
    connect(c.testConnectionButton, &QPushButton::clicked, this, [this] { testConnectionClicked(); });
    connect(c.connectButton, &QPushButton::clicked, this, [this] { connectClicked(); });
}

void SettingsWindowController::setupToolbar() {
    toolbar_ = new QToolBar("VelmoraSettingsToolbar");
    toolbar_->setObjectName("VelmoraSettingsToolbar");
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(24, 24));
    tabActions_ = new QActionGroup(toolbar_);
    tabActions_->setExclusive(true);
    // This stretching spacer and the one after the tabs share the free width equally, which keeps
    // the tab buttons centred.
    auto* leading = new QWidget;
    leading->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(leading);
    for (TabIdentifier tab :
         {TabIdentifier::general, TabIdentifier::storage, TabIdentifier::encryption, TabIdentifier::account}) {
        QAction* action = toolbar_->addAction(rawValue(tab));
        action->setObjectName(rawValue(tab));
        action->setData(rawValue(tab));
        action->setCheckable(true);
        action->setToolTip(rawValue(tab));
        tabActions_->addAction(action);
        // triggered comes from a user's click but not from setChecked(), so switchToTab() can
        // update the check marks without calling back into this handler.
        connect(action, &QAction::triggered, this, [this, action] { toolbarTabClicked(action->data().toString()); });
    }
    auto* trailing = new QWidget;
    trailing->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(trailing);
}

// The colour is drawn into the icon, so this must run again after the checked tab or dark_
// changes. In the dark theme with Storage selected, Storage gets the blue (10, 132, 255) and the
// other three the near-white label colour.
void SettingsWindowController::refreshToolbarIcons() {
    static const std::map<QString, QString> kSymbols{
        {"General", "gearshape"}, {"Storage", "externaldrive"}, {"Encryption", "lock"}, {"Account", "person.crop.circle"}};
    for (QAction* action : tabActions_->actions()) {
        auto found = kSymbols.find(action->data().toString());
        if (found == kSymbols.end()) continue;
        QColor color = action->isChecked() ? QColor(10, 132, 255) : labelColor();
        action->setIcon(SymbolIcons::icon(found->second, color));
    }
}

void SettingsWindowController::toolbarTabClicked(const QString& identifier) {
    auto tab = tabFromRawValue(identifier);
    // Left before anything is loaded, so an unknown identifier neither reads the configuration nor
    // changes the tab.
    if (!tab) return;
    // Loaded before the switch because the Account tab's height is worked out from the
    // configuration held in the state.
    loadConfigValues();
    updateStorageUsingDisplay();
    switchToTab(*tab);
}

// The tab is switched even though it is already the current one: that rebuilds Storage and Account
// from the values just loaded. The window is presented last, when its final size is known and it
// can be centred.
void SettingsWindowController::show() {
    loadConfigValues();
    updateStorageUsingDisplay();
    refreshAutoUpdateRow();
    switchToTab(currentTab_);
    presentCentred(*window_);
}

void SettingsWindowController::showBucketForm() {
    // Only the member is set here; show() ends in a switch to currentTab_, so the view is built
    // once, after the configuration has been loaded.
    currentTab_ = TabIdentifier::account;
    show();
}

// Works for the tab already on show as well, which show() and applyTheme() rely on to rebuild it.
void SettingsWindowController::switchToTab(TabIdentifier tab) {
    currentTab_ = tab;
    for (QAction* action : tabActions_->actions()) action->setChecked(action->data().toString() == rawValue(tab));
    refreshToolbarIcons();

    QLayout* containerLayout = containerView_->layout();
    // takeAt() hands over the layout item but not the widget. Deleting the item leaves the view
    // alive, hidden and still a child of the container, which lets a cached view be added again
    // later.
    while (QLayoutItem* item = containerLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->hide();
        delete item;
    }
    QWidget* view = getOrCreateTabView(tab);

    // The window grows or shrinks by the change of content height; its top edge stays.
    const QPoint topLeft = window_->pos();
    // Going from General (620) to Storage (390) makes the container, and with it the window, 230
    // pixels shorter.
    containerView_->setFixedSize(kTabWidth, contentHeight(tab));
    containerLayout->addWidget(view);
    view->show();
    // Applies the new size now; otherwise the layout would resize the window later, after the move
    // below.
    window_->adjustSize();
    // pos() and move() both include the window frame, so the saved point can be put back without
    // correction.
    window_->move(topLeft);
}

// General and Encryption views are kept once built. Storage and Account views are built anew on
// each call, after the old view has been retired so that its shared controls are free for the new
// one.
QWidget* SettingsWindowController::getOrCreateTabView(TabIdentifier tab) {
    const bool cached = tab == TabIdentifier::general || tab == TabIdentifier::encryption;
    auto found = tabViews_.find(tab);
    // The map holds QPointers, which turn null when a view is destroyed, so an entry alone does
    // not prove that the view still exists.
    if (cached && found != tabViews_.end() && found->second) return found->second;
    if (found != tabViews_.end() && found->second) retireView(found->second);
    QWidget* view = nullptr;
    switch (tab) {
        case TabIdentifier::general:
            view = makeGeneralView();
            break;
        case TabIdentifier::storage:
            view = makeStorageView();
            break;
        case TabIdentifier::encryption:
            view = makeEncryptionView();
            break;
        case TabIdentifier::account:
            view = makeAccountView();
            break;
    }
    view->setObjectName(rawValue(tab) + "View");
    tabViews_[tab] = view;
    // A cached view returns earlier and skips these three calls. Its values are kept up to date by
    // loadConfigValues(), and its colours by applyTheme(), which empties the cache.
    fillPreferenceControls();
    fillConfigControls();
    styleControls();
    return view;
}

// Deleting a widget deletes its children, so the shared controls inside the view must move to
// parking_ first. The array lists every member of Controls; a new member has to be added here too,
// or its pointer in controls_ would dangle once its view is retired.
void SettingsWindowController::retireView(QWidget* view) {
    const Controls& c = controls_;
    QWidget* shared[] = {c.loginSwitch,          c.uploadSpeedPopup,     c.uploadRateField,
                         c.themeModePopup,       c.driveIconPopup,       c.homeLinkSwitch,
                         c.searchShortcutLabel,  c.autoUpdateRow,        c.autoUpdateSwitch,
                         c.sendReportsSwitch,    c.versionLabel,         c.checkUpdatesButton,
                         c.spacePopup,           c.spaceCustomField,     c.storageUsingLabel,
                         c.freeUpSpaceButton,    c.safetyNetLabel,       c.encryptionSwitch,     c.e2eeStatusValueLabel,
                         c.e2eeStatusIcon,       c.recoveryStatusIcon,   c.recoveryStatusValueLabel,
                         c.showKeyButton,        c.makeKeyButton,        c.accountEmailLabel,
                         c.openInBrowserButton,  c.signOutButton,        c.loginButton,
                         c.endpointField,        c.accessKeyField,       c.secretField,
                         c.bucketField,          c.testConnectionButton, c.connectButton,
                         c.connectionResultLabel};
    for (QWidget* control : shared) {
        // The switch lives in its row, which is itself shared.
        if (control == c.autoUpdateSwitch) continue;
        // Controls that sit in another view, such as the cached Encryption view, are not
        // descendants of this one and stay where they are.
        if (control && view->isAncestorOf(control)) control->setParent(parking_);
    }
    view->hide();
    view->setParent(nullptr);
    // The deletion waits for the event loop, so a handler of a widget inside this view can cause
    // the rebuild and still return normally. Detaching the view above takes it out of the
    // container at once.
    view->deleteLater();
}

// Alpha 217 of 255 is about 85 percent opacity, in both themes.
QColor SettingsWindowController::labelColor() const {
    return dark_ ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217);
}

// Alpha 153 of 255 is 60 percent opacity, which sets notes and values back from the main labels.
QColor SettingsWindowController::secondaryColor() const {
    return dark_ ? QColor(235, 235, 245, 153) : QColor(60, 60, 67, 153);
}

// The tab view must already have its final height, because the position is worked out once from
// it. In a view 390 high, a card with y 20 and height 100 gets its top at 390 - 20 - 100 = 270.
// The card is a child of tabView and is deleted with it.
QWidget* SettingsWindowController::makeCardView(QWidget* tabView, int y, int height) {
    auto* card = new CardView(dark_, tabView);
    // Positions count from the bottom edge of the tab view.
    card->setGeometry(kCardX, tabView->height() - y - height, kCardWidth, height);
    return card;
}

// Sets colours on labels of all tabs, whether or not they are in a view at the moment. It reads
// dark_, so it has to run after the theme is set.
void SettingsWindowController::styleControls() {
    const QString secondary = "color:" + cssColor(secondaryColor());
    const QString label = "color:" + cssColor(labelColor());
    if (controls_.searchShortcutLabel) controls_.searchShortcutLabel->setStyleSheet(secondary);
    controls_.storageUsingLabel->setStyleSheet(secondary);
    controls_.safetyNetLabel->setStyleSheet(secondary);
    controls_.accountEmailLabel->setStyleSheet(secondary);
    controls_.connectionResultLabel->setStyleSheet(secondary);
    controls_.versionLabel->setStyleSheet(label);
    controls_.e2eeStatusValueLabel->setStyleSheet(label);
    controls_.recoveryStatusValueLabel->setStyleSheet(label);
}

// Kept apart from fillConfigControls() because the theme comes from the preference store and not
// from the configuration.
void SettingsWindowController::fillPreferenceControls() {
    Preferences preferences(deps_.preferences);
    selectTitle(controls_.themeModePopup, preferences.themeMode(), "System");
}

void SettingsWindowController::loadConfigValues() {
    // The stored configuration goes into the state first, and the controls are then filled from
    // the state, so the window shows the same values as other readers of that state.
    deps_.state.showStoredConfig(deps_.configStore.load());
    const config::VelmoraConfig& config = deps_.state.config();
    controls_.accountEmailLabel->setText(QString::fromStdString(config.userEmail));
    // setChecked() does not emit clicked, so loading a value never runs the handler that would
    // change encryption.
    controls_.encryptionSwitch->setChecked(config.encryptionEnabled);
    updateEncryptionDisplay();
    // Asked of the login item on each load; the configuration is not consulted for it.
    controls_.loginSwitch->setChecked(deps_.loginItem.isEnabled());
    fillPreferenceControls();
    fillConfigControls();
}

// The controls are refilled after a refusal as well as after a success, so a choice that was
// turned down does not stay on display as if it had been stored.
void SettingsWindowController::changeSetting(const QString& title,
                                             const std::function<void(config::VelmoraConfig&)>& edit) {
    if (auto refused = actions_.change(edit)) presentRefusal(title, *refused);
    fillConfigControls();
}

// Cards take dark_ when they are constructed, so recolouring the background is not enough: every
// view is retired. Only the current tab is rebuilt here; another tab is built when it is next
// opened.
void SettingsWindowController::applyTheme(bool dark) {
    dark_ = dark;
    QPalette palette = contentView_->palette();
    palette.setColor(QPalette::Window, dark ? QColor::fromRgbF(0.11f, 0.11f, 0.12f) : QColor::fromRgbF(0.95f, 0.95f, 0.97f));
    contentView_->setPalette(palette);
    for (auto& [tab, view] : tabViews_) {
        if (view) retireView(view);
    }
    // Needed although the views are retired: they are deleted later, so their QPointers are not
    // null yet, and getOrCreateTabView() would hand back a retired General or Encryption view.
    tabViews_.clear();
    switchToTab(currentTab_);
}

// The passphrase stands in a paragraph of its own, with a blank line before the advice, so it can
// be selected without the rest.
void SettingsWindowController::presentPassphrase(const QString& title, const std::string& passphrase) {
    Alert alert{Alert::Style::informational, title,
                QString::fromStdString(passphrase) + "\n\n" + app::EncryptionTexts::kWriteItDown,
                {}};
    alert.selectableText = true;
    deps_.alerts.present(alert);
}

void SettingsWindowController::presentRefusal(const QString& title, const std::string& error) {
    deps_.alerts.present({Alert::Style::warning, title, QString::fromStdString(error), {}});
}

}  // namespace velmora::ui
