#include "ui/SettingsWindowController.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QThreadPool>
#include <QVBoxLayout>

#include "core/cache/FileCache.h"
#include "ui/AccountLinks.h"
#include "ui/CardView.h"
#include "ui/RecoveryKeys.h"
#include "app/SizeText.h"
#include "ui/StatusMenuModel.h"
#include "ui/SymbolIcons.h"
#include "ui/WindowPresentation.h"

namespace velmora::ui {
namespace {

constexpr int kTabWidth = 520;
constexpr int kCardX = 20;
constexpr int kCardWidth = 480;

// Sizes are given in points of a 72-dpi layout; on screen one point is one pixel.
QFont systemFont(double size, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    font.setPointSizeF(size * 72.0 / 96.0);
    font.setWeight(weight);
    return font;
}

QString cssColor(const QColor& color) {
    return QString("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alpha());
}

QLabel* makeLabel(const QString& text, const QFont& font, QWidget* parent = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

QPushButton* makeButton(const QString& title, const QFont& font, int width, int height) {
    auto* button = new QPushButton(title);
    button->setFont(font);
    button->setFixedSize(width, height);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QComboBox* makePopup(const QStringList& items, int width) {
    auto* popup = new QComboBox;
    popup->addItems(items);
    popup->setFixedSize(width, 26);
    popup->setFont(systemFont(13));
    return popup;
}

void selectTitle(QComboBox* popup, const QString& title, const QString& fallback) {
    int index = popup->findText(title, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A stored text that is no item (edited by hand) shows the key's default.
    if (index < 0) index = popup->findText(fallback, Qt::MatchExactly | Qt::MatchCaseSensitive);
    popup->setCurrentIndex(index);
}

QString selectedTitle(QComboBox* popup, const QString& fallback) {
    return popup->currentIndex() < 0 ? fallback : popup->currentText();
}

}  // namespace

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

std::optional<TabIdentifier> SettingsWindowController::tabFromRawValue(const QString& text) {
    for (TabIdentifier tab :
         {TabIdentifier::general, TabIdentifier::storage, TabIdentifier::encryption, TabIdentifier::account}) {
        if (rawValue(tab) == text) return tab;
    }
    return std::nullopt;
}

int SettingsWindowController::contentHeight(TabIdentifier tab) {
    switch (tab) {
        case TabIdentifier::general:
            return 620;
        case TabIdentifier::storage:
            return 270;
        case TabIdentifier::encryption:
            return 310;
        case TabIdentifier::account:
            return 260;
    }
    return 600;
}

SettingsWindowController::SettingsWindowController(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      encryption_(deps_.state, deps_.configStore,
                  {[] { return RecoveryKeys::recoveryKey().toStdString(); },
                   [] { return RecoveryKeys::defaultPassphrase().toStdString(); }}) {
    createControls();

    window_ = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                     Qt::WindowMinimizeButtonHint);
    window_->setWindowTitle("General");
    window_->setObjectName("VelmoraSettingsWindow");
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    setupToolbar();
    layout->addWidget(toolbar_);

    contentView_ = new QWidget;
    contentView_->setAutoFillBackground(true);
    auto* contentLayout = new QVBoxLayout(contentView_);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    containerView_ = new QWidget;
    containerView_->setFixedSize(kTabWidth, 600);
    contentLayout->addWidget(containerView_);
    auto* containerLayout = new QVBoxLayout(containerView_);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(contentView_);

    parking_ = new QWidget(window_.get());
    parking_->hide();

    switchToTab(TabIdentifier::general);
    loadConfigValues();
    applyTheme(deps_.appearance.isDark());
}

SettingsWindowController::~SettingsWindowController() = default;

void SettingsWindowController::createControls() {
    Controls& c = controls_;
    c.loginSwitch = new SwitchControl;
    c.uploadSpeedPopup = makePopup(Preferences::uploadSpeeds(), 164);
    c.themeModePopup = makePopup(Preferences::themeModes(), 124);
    c.driveIconPopup = makePopup(Preferences::driveIcons(), 124);
    c.searchShortcutLabel = makeLabel(QString::fromUtf8("\u2303\u2325O"), systemFont(13, QFont::Medium));
    c.searchShortcutLabel->setFixedWidth(64);
    c.searchShortcutLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    c.autoUpdateSwitch = new SwitchControl;
    c.sendReportsSwitch = new SwitchControl;
    c.versionLabel = makeLabel("Version 1.0.0 (42)", systemFont(12.5));
    c.checkUpdatesButton = makeButton("Check for Updates...", systemFont(12), 154, 28);
    c.spacePopup = makePopup(Preferences::spaceLimits(), 124);
    c.storageUsingLabel = makeLabel("0 KB", systemFont(13));
    c.storageUsingLabel->setFixedWidth(110);
    c.storageUsingLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    c.freeUpSpaceButton = makeButton("Remove Recent Files...", systemFont(12), 172, 28);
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
    c.signOutButton = makeButton("Sign Out of This Mac...", systemFont(13), 220, 32);
    c.loginButton = makeButton("Log In with Browser...", systemFont(13, QFont::DemiBold), 180, 34);

    // User actions only: programmatic changes (loading values) trigger nothing.
    connect(c.loginSwitch, &QAbstractButton::clicked, this, [this] { loginSwitchChanged(); });
    connect(c.uploadSpeedPopup, &QComboBox::activated, this, [this] { uploadSpeedChanged(); });
    connect(c.themeModePopup, &QComboBox::activated, this, [this] { themeModeChanged(); });
    connect(c.driveIconPopup, &QComboBox::activated, this, [this] { driveIconChanged(); });
    connect(c.checkUpdatesButton, &QPushButton::clicked, this, [this] { checkUpdatesClicked(); });
    connect(c.autoUpdateSwitch, &QAbstractButton::clicked, this, [this] { autoUpdateToggled(); });
    connect(c.sendReportsSwitch, &QAbstractButton::clicked, this, [this] { sendReportsToggled(); });
    connect(c.spacePopup, &QComboBox::activated, this, [this] { spaceLimitChanged(); });
    connect(c.freeUpSpaceButton, &QPushButton::clicked, this, [this] { freeUpSpaceClicked(); });
    connect(c.encryptionSwitch, &QAbstractButton::clicked, this, [this] { encryptionSwitchToggled(); });
    connect(c.showKeyButton, &QPushButton::clicked, this, [this] { showKeyClicked(); });
    connect(c.makeKeyButton, &QPushButton::clicked, this, [this] { makeKeyClicked(); });
    connect(c.openInBrowserButton, &QPushButton::clicked, this, [this] { openInBrowserClicked(); });
    connect(c.signOutButton, &QPushButton::clicked, this, [this] { signOutClicked(); });
    connect(c.loginButton, &QPushButton::clicked, this, [this] { loginClicked(); });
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
        connect(action, &QAction::triggered, this, [this, action] { toolbarTabClicked(action->data().toString()); });
    }
    auto* trailing = new QWidget;
    trailing->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(trailing);
}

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
    if (!tab) return;
    loadConfigValues();
    updateStorageUsingDisplay();
    switchToTab(*tab);
}

void SettingsWindowController::show() {
    loadConfigValues();
    updateStorageUsingDisplay();
    switchToTab(currentTab_);
    presentCentred(*window_);
}

void SettingsWindowController::switchToTab(TabIdentifier tab) {
    currentTab_ = tab;
    window_->setWindowTitle(rawValue(tab));
    for (QAction* action : tabActions_->actions()) action->setChecked(action->data().toString() == rawValue(tab));
    refreshToolbarIcons();

    QLayout* containerLayout = containerView_->layout();
    while (QLayoutItem* item = containerLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->hide();
        delete item;
    }
    QWidget* view = getOrCreateTabView(tab);

    // The window grows or shrinks by the change of content height; its top edge stays.
    const QPoint topLeft = window_->pos();
    containerView_->setFixedSize(kTabWidth, contentHeight(tab));
    containerLayout->addWidget(view);
    view->show();
    window_->adjustSize();
    window_->move(topLeft);
}

QWidget* SettingsWindowController::getOrCreateTabView(TabIdentifier tab) {
    const bool cached = tab == TabIdentifier::general || tab == TabIdentifier::encryption;
    auto found = tabViews_.find(tab);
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
    fillPreferenceControls();
    styleControls();
    return view;
}

void SettingsWindowController::retireView(QWidget* view) {
    const Controls& c = controls_;
    QWidget* shared[] = {c.loginSwitch,        c.uploadSpeedPopup,     c.themeModePopup,      c.driveIconPopup,
                         c.searchShortcutLabel, c.autoUpdateSwitch,    c.sendReportsSwitch,   c.versionLabel,
                         c.checkUpdatesButton, c.spacePopup,           c.storageUsingLabel,   c.freeUpSpaceButton,
                         c.encryptionSwitch,   c.e2eeStatusValueLabel, c.e2eeStatusIcon,      c.recoveryStatusIcon,
                         c.recoveryStatusValueLabel, c.showKeyButton,  c.makeKeyButton,       c.accountEmailLabel,
                         c.openInBrowserButton,
                         c.signOutButton,      c.loginButton};
    for (QWidget* control : shared) {
        if (view->isAncestorOf(control)) control->setParent(parking_);
    }
    view->hide();
    view->setParent(nullptr);
    view->deleteLater();
}

QColor SettingsWindowController::labelColor() const {
    return dark_ ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217);
}

QColor SettingsWindowController::secondaryColor() const {
    return dark_ ? QColor(235, 235, 245, 153) : QColor(60, 60, 67, 153);
}

QWidget* SettingsWindowController::makeCardView(QWidget* tabView, int y, int height) {
    auto* card = new CardView(dark_, tabView);
    // Positions count from the bottom edge of the tab view.
    card->setGeometry(kCardX, tabView->height() - y - height, kCardWidth, height);
    return card;
}

namespace {

struct CardBuilder {
    QWidget* card;
    QVBoxLayout* layout;
    int textX;
    QString labelCss;
    QString secondaryCss;

    CardBuilder(QWidget* c, int x, const QColor& label, const QColor& secondary)
        : card(c), layout(new QVBoxLayout(c)), textX(x), labelCss("color:" + cssColor(label)),
          secondaryCss("color:" + cssColor(secondary)) {
        layout->setContentsMargins(textX, 8, 16, 8);
        layout->setSpacing(2);
    }
    void title(const QString& text) {
        QLabel* label = makeLabel(text, systemFont(12, QFont::Bold));
        label->setStyleSheet(labelCss);
        layout->addWidget(label);
    }
    // A row: text on the left, controls on the right.
    QHBoxLayout* row(const QString& text, std::initializer_list<QWidget*> controls, double size = 13) {
        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        QLabel* label = makeLabel(text, systemFont(size));
        label->setStyleSheet(labelCss);
        line->addWidget(label);
        line->addStretch(1);
        for (QWidget* control : controls) {
            line->addWidget(control, 0, Qt::AlignVCenter);
            control->show();
        }
        layout->addLayout(line);
        return line;
    }
    void rowWithWidget(QWidget* left, std::initializer_list<QWidget*> controls) {
        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(left);
        left->show();
        line->addStretch(1);
        for (QWidget* control : controls) {
            line->addWidget(control, 0, Qt::AlignVCenter);
            control->show();
        }
        layout->addLayout(line);
    }
    void help(const QString& text, double size) {
        QLabel* label = makeLabel(text, systemFont(size));
        label->setWordWrap(true);
        label->setStyleSheet(secondaryCss);
        layout->addWidget(label);
    }
    void stretch() { layout->addStretch(1); }
};

}  // namespace

QWidget* SettingsWindowController::makeGeneralView() {
    auto* view = new QWidget;
    view->setFixedSize(kTabWidth, contentHeight(TabIdentifier::general));
    const Controls& c = controls_;
    const QColor label = labelColor();
    const QColor secondary = secondaryColor();

    CardBuilder login(makeCardView(view, 542, 60), 16, label, secondary);
    login.row("Open Velmora when you log in", {c.loginSwitch});
    login.help("Velmora needs to be running for the drive to work.", 11);

    CardBuilder uploads(makeCardView(view, 446, 82), 16, label, secondary);
    uploads.title("Uploads");
    uploads.row("Upload speed", {c.uploadSpeedPopup});
    uploads.help("Limit uploads so video calls and browsing stay smooth. Opening files is never slowed down.", 10.5);

    CardBuilder appearance(makeCardView(view, 316, 116), 16, label, secondary);
    appearance.title("Appearance");
    appearance.row("Theme", {c.themeModePopup});
    appearance.row("Drive icon", {c.driveIconPopup});
    appearance.help(
        "Switch between Light, Dark, or System mode. Choose White drive icon if your desktop picture is dark.", 10.5);

    CardBuilder search(makeCardView(view, 246, 56), 16, label, secondary);
    search.title("Search");
    search.row("Search from anywhere", {c.searchShortcutLabel});
    search.stretch();

    CardBuilder updates(makeCardView(view, 156, 76), 16, label, secondary);
    updates.title("Updates");
    updates.rowWithWidget(c.versionLabel, {c.checkUpdatesButton});
    updates.row("Install updates automatically", {c.autoUpdateSwitch}, 12.5);

    // Taller than the other one-row cards: its note wraps to two lines.
    CardBuilder privacy(makeCardView(view, 56, 86), 16, label, secondary);
    privacy.title("Privacy");
    privacy.row("Send error reports", {c.sendReportsSwitch}, 12.5);
    privacy.help("When something goes wrong, Velmora sends a short technical report. It never includes your files.",
                 10);
    privacy.layout->setSpacing(2);
    privacy.layout->setContentsMargins(16, 6, 16, 8);
    return view;
}

QWidget* SettingsWindowController::makeStorageView() {
    auto* view = new QWidget;
    view->setFixedSize(kTabWidth, contentHeight(TabIdentifier::storage));
    const Controls& c = controls_;
    CardBuilder card(makeCardView(view, 30, 210), 18, labelColor(), secondaryColor());
    card.layout->setSpacing(10);
    card.title("This Mac");
    card.row("Space for recent files", {c.spacePopup});
    card.row("Using now", {c.storageUsingLabel});
    card.row("Free up space", {c.freeUpSpaceButton});
    card.stretch();
    card.help(
        "Files in Velmora take no space on this Mac. To open them instantly, Velmora keeps the parts you used "
        "recently, up to the size you choose. It always gives space back when your Mac runs low.",
        11);
    return view;
}

QWidget* SettingsWindowController::makeEncryptionView() {
    auto* view = new QWidget;
    view->setFixedSize(kTabWidth, contentHeight(TabIdentifier::encryption));
    const Controls& c = controls_;
    CardBuilder main(makeCardView(view, 160, 130), 18, labelColor(), secondaryColor());
    main.row("End-to-end encryption", {c.encryptionSwitch});
    main.row("Status", {c.e2eeStatusIcon, c.e2eeStatusValueLabel});
    main.help(app::EncryptionTexts::kEncryptionNote, 11);

    CardBuilder recovery(makeCardView(view, 20, 130), 18, labelColor(), secondaryColor());
    recovery.title("Recovery Key");
    recovery.row("Recovery key", {c.recoveryStatusIcon, c.recoveryStatusValueLabel, c.showKeyButton});
    recovery.row("New key for new saves", {c.makeKeyButton});
    recovery.help(app::EncryptionTexts::kNewKeyNote, 10.5);

    const QColor green(52, 199, 89);
    c.e2eeStatusIcon->setPixmap(SymbolIcons::pixmap("checkmark.circle.fill", 16, green));
    c.e2eeStatusIcon->setAccessibleName("Encrypted");
    c.recoveryStatusIcon->setPixmap(SymbolIcons::pixmap("checkmark.circle.fill", 16, green));
    c.recoveryStatusIcon->setAccessibleName("Saved");
    c.recoveryStatusValueLabel->setText("Saved");
    updateEncryptionDisplay();
    return view;
}

QWidget* SettingsWindowController::makeAccountView() {
    auto* view = new QWidget;
    view->setFixedSize(kTabWidth, contentHeight(TabIdentifier::account));
    const Controls& c = controls_;
    const QString email = QString::fromStdString(deps_.state.config().userEmail).trimmed();
    if (!email.isEmpty()) {
        CardBuilder account(makeCardView(view, 120, 110), 18, labelColor(), secondaryColor());
        c.accountEmailLabel->setText(email);
        account.row("Email", {c.accountEmailLabel});
        account.row("Account, plan and storage", {c.openInBrowserButton});
        account.help("Your plan, sharing, Recently Deleted and account settings are on the Velmora website.", 11);

        CardBuilder signOut(makeCardView(view, 20, 90), 18, labelColor(), secondaryColor());
        signOut.layout->addWidget(c.signOutButton);
        c.signOutButton->show();
        signOut.help("Signing out removes the Velmora drive from this Mac. Your files stay safe in the cloud.", 11);
    } else {
        CardBuilder none(makeCardView(view, 50, 160), 18, labelColor(), secondaryColor());
        none.layout->setSpacing(8);
        QLabel* heading = makeLabel("No Account Linked", systemFont(15, QFont::Bold));
        heading->setObjectName("noAccountHeading");
        heading->setStyleSheet(none.labelCss);
        none.layout->addWidget(heading);
        QLabel* text = makeLabel(
            "Sign in with your Velmora account in your browser to link this Mac and mount your cloud drive.",
            systemFont(12));
        text->setWordWrap(true);
        text->setFixedSize(440, 36);
        text->setStyleSheet(none.secondaryCss);
        none.layout->addWidget(text);
        none.layout->addWidget(c.loginButton);
        c.loginButton->show();
        none.stretch();
    }
    return view;
}

void SettingsWindowController::styleControls() {
    const QString secondary = "color:" + cssColor(secondaryColor());
    const QString label = "color:" + cssColor(labelColor());
    controls_.searchShortcutLabel->setStyleSheet(secondary);
    controls_.storageUsingLabel->setStyleSheet(secondary);
    controls_.accountEmailLabel->setStyleSheet(secondary);
    controls_.versionLabel->setStyleSheet(label);
    controls_.e2eeStatusValueLabel->setStyleSheet(label);
    controls_.recoveryStatusValueLabel->setStyleSheet(label);
}

void SettingsWindowController::fillPreferenceControls() {
    Preferences preferences(deps_.preferences);
    selectTitle(controls_.themeModePopup, preferences.themeMode(), "System");
    selectTitle(controls_.uploadSpeedPopup, preferences.uploadSpeed(), "As fast as possible");
    selectTitle(controls_.driveIconPopup, preferences.driveIcon(), "Automatic");
    selectTitle(controls_.spacePopup, preferences.spaceLimit(), "Automatic");
    controls_.autoUpdateSwitch->setChecked(preferences.autoUpdate());
    controls_.sendReportsSwitch->setChecked(preferences.sendReports());
}

void SettingsWindowController::loadConfigValues() {
    deps_.state.showStoredConfig(deps_.configStore.load());
    const config::VelmoraConfig& config = deps_.state.config();
    controls_.accountEmailLabel->setText(QString::fromStdString(config.userEmail));
    controls_.encryptionSwitch->setChecked(config.encryptionEnabled);
    updateEncryptionDisplay();
    controls_.loginSwitch->setChecked(deps_.loginItem.isEnabled());
    fillPreferenceControls();
}

void SettingsWindowController::updateEncryptionDisplay() {
    const bool on = controls_.encryptionSwitch->isChecked();
    controls_.e2eeStatusValueLabel->setText(on ? "All files encrypted" : "Disabled");
    const QColor color = on ? QColor(52, 199, 89) : secondaryColor();
    QPixmap icon = SymbolIcons::pixmap(on ? "checkmark.circle.fill" : "xmark.circle.fill", 16, color);
    if (!icon.isNull()) controls_.e2eeStatusIcon->setPixmap(icon);
    controls_.e2eeStatusIcon->setAccessibleName(QString());
    // "Saved" only for a key that is in use.
    const bool saved = encryption_.recoveryKeySaved();
    controls_.recoveryStatusIcon->setVisible(saved);
    controls_.recoveryStatusValueLabel->setVisible(saved);
}

void SettingsWindowController::updateStorageUsingDisplay() {
    std::shared_ptr<cache::FileCache> cache = deps_.state.fileCache();
    if (!cache) return;
    QPointer<SettingsWindowController> self(this);
    QThreadPool::globalInstance()->start([cache, self] {
        std::string size = app::formatSize(static_cast<std::int64_t>(cache->totalBytes()));
        QMetaObject::invokeMethod(
            qApp,
            [self, text = QString::fromStdString(size)] {
                if (!self) return;
                self->controls_.storageUsingLabel->setText(text);
                emit self->storageUsingDisplayed();
            },
            Qt::QueuedConnection);
    });
}

void SettingsWindowController::applyTheme(bool dark) {
    dark_ = dark;
    QPalette palette = contentView_->palette();
    palette.setColor(QPalette::Window, dark ? QColor::fromRgbF(0.11f, 0.11f, 0.12f) : QColor::fromRgbF(0.95f, 0.95f, 0.97f));
    contentView_->setPalette(palette);
    for (auto& [tab, view] : tabViews_) {
        if (view) retireView(view);
    }
    tabViews_.clear();
    switchToTab(currentTab_);
}

// ---- actions ----

void SettingsWindowController::loginSwitchChanged() { deps_.loginItem.setEnabled(controls_.loginSwitch->isChecked()); }

void SettingsWindowController::uploadSpeedChanged() {
    Preferences(deps_.preferences)
        .setText(Preferences::kUploadSpeed, selectedTitle(controls_.uploadSpeedPopup, "As fast as possible"));
}

void SettingsWindowController::themeModeChanged() {
    Preferences(deps_.preferences).setText(Preferences::kThemeMode, selectedTitle(controls_.themeModePopup, "System"));
    deps_.appearance.applyTheme();
}

void SettingsWindowController::driveIconChanged() {
    Preferences(deps_.preferences).setText(Preferences::kDriveIcon, selectedTitle(controls_.driveIconPopup, "Automatic"));
}

void SettingsWindowController::spaceLimitChanged() {
    Preferences(deps_.preferences).setText(Preferences::kSpaceLimit, selectedTitle(controls_.spacePopup, "Automatic"));
}

void SettingsWindowController::autoUpdateToggled() {
    Preferences(deps_.preferences).setBoolean(Preferences::kAutoUpdate, controls_.autoUpdateSwitch->isChecked());
}

void SettingsWindowController::sendReportsToggled() {
    Preferences(deps_.preferences).setBoolean(Preferences::kSendReports, controls_.sendReportsSwitch->isChecked());
}

void SettingsWindowController::checkUpdatesClicked() {
    deps_.alerts.present({Alert::Style::informational, "You're up to date!",
                          "Velmora 1.0.0 is currently the latest version available.", {"OK"}});
}

void SettingsWindowController::freeUpSpaceClicked() {
    const int answer = deps_.alerts.present(
        {Alert::Style::informational, "Remove Recent Files from this Mac?",
         "This frees up local disk cache immediately. Your files remain completely intact in your private cloud "
         "bucket and can be opened anytime.",
         {"Remove Recent Files", "Cancel"}});
    if (answer != 0) return;
    std::shared_ptr<cache::FileCache> cache = deps_.state.fileCache();
    if (!cache) return;
    QPointer<SettingsWindowController> self(this);
    QThreadPool::globalInstance()->start([cache, self] {
        cache->clearAll();
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                if (self) self->updateStorageUsingDisplay();
            },
            Qt::QueuedConnection);
    });
}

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

void SettingsWindowController::encryptionSwitchToggled() {
    // The running drive switches to the new setting (the controller rebuilds its bucket client).
    auto outcome = encryption_.setEncryptionEnabled(controls_.encryptionSwitch->isChecked());
    // The switch shows what is in force, also after a refusal.
    controls_.encryptionSwitch->setChecked(deps_.state.config().encryptionEnabled);
    updateEncryptionDisplay();
    if (outcome.error) presentRefusal(app::EncryptionTexts::kSwitchRefusedTitle, *outcome.error);
    if (outcome.newPassphrase) presentPassphrase(app::EncryptionTexts::kNewKeyTitle, *outcome.newPassphrase);
}

void SettingsWindowController::makeKeyClicked() {
    const int answer = deps_.alerts.present({Alert::Style::warning,
                                             app::EncryptionTexts::kMakeKeyQuestion,
                                             app::EncryptionTexts::kMakeKeyExplanation,
                                             {app::EncryptionTexts::kMakeKeyButton, "Cancel"}});
    if (answer != 0) return;
    auto outcome = encryption_.makeNewKey();
    updateEncryptionDisplay();
    if (outcome.error) presentRefusal(app::EncryptionTexts::kMakeKeyRefusedTitle, *outcome.error);
    if (outcome.newPassphrase) presentPassphrase(app::EncryptionTexts::kNewKeyTitle, *outcome.newPassphrase);
}

void SettingsWindowController::showKeyClicked() {
    const int answer = deps_.alerts.present({Alert::Style::warning,
                                             app::EncryptionTexts::kShowKeyQuestion,
                                             app::EncryptionTexts::kShowKeyExplanation,
                                             {app::EncryptionTexts::kShowKeyButton, "Cancel"}});
    if (answer != 0) return;
    auto key = encryption_.recoveryKey();
    if (!key.ok()) {
        presentRefusal(app::EncryptionTexts::kShowKeyRefusedTitle, key.error().description);
        return;
    }
    presentPassphrase(app::EncryptionTexts::kCurrentKeyTitle, key.value());
}

void SettingsWindowController::openInBrowserClicked() {
    const QString email = QString::fromStdString(deps_.state.config().userEmail);
    if (auto url = AccountLinks::validUrl(AccountLinks::dashboardUrl(email))) deps_.urls.open(*url);
}

void SettingsWindowController::loginClicked() {
    if (auto url = AccountLinks::validUrl(AccountLinks::loginUrl())) deps_.urls.open(*url);
}

void SettingsWindowController::signOutClicked() {
#ifdef __APPLE__
    const QString volume = "/Volumes/Velmora";
#else
    const QString volume = "the Velmora drive";
#endif
    const int answer = deps_.alerts.present(
        {Alert::Style::critical, "Sign Out of This Mac?",
         "Signing out will safely unmount " + volume +
             " and clear session credentials from this machine. Your files in your dedicated Cloudflare R2 bucket "
             "are preserved. Saves not yet uploaded stay on this computer and are uploaded when you connect this "
             "bucket again.",
         {"Sign Out", "Cancel"}});
    if (answer != 0) return;
    QPointer<SettingsWindowController> self(this);
    deps_.state.stopDrive([self] {
        if (!self) return;
        config::VelmoraConfig copy = self->deps_.state.config();
        copy.userEmail.clear();
        copy.bucketName.clear();
        Status applied = self->deps_.state.setConfig(copy);
        if (!applied.ok()) {
            self->presentRefusal("Not Signed Out", applied.error().description);
            return;
        }
        self->deps_.configStore.save(copy);
        self->window_->close();
        if (self->deps_.updateMenu) self->deps_.updateMenu();
        self->deps_.alerts.present(
            {Alert::Style::warning, "Signed Out", "You have signed out of Velmora on this Mac.", {}});
    });
}

}  // namespace velmora::ui
