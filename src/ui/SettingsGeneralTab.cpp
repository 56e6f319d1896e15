// The General tab: open at log-in, uploads, appearance (theme, drive icon, the ~/Velmora link),
// updates and error reports.

#include <cmath>

#include "BuildSettings.h"
#include "app/UpdateCheck.h"
#include "ui/Background.h"
#include "ui/SettingsWidgets.h"
#include "ui/SettingsWindowController.h"

namespace velmora::ui {

using namespace settings;

namespace {

// The titles must match the entries of Preferences::uploadSpeeds() and the strings
// uploadSpeedChanged compares with; a title changed in one place would make the popup select or
// save the wrong speed.
QString uploadSpeedTitle(config::UploadSpeed speed) {
    switch (speed) {
        case config::UploadSpeed::kUnlimited:
            return "As fast as possible";
        case config::UploadSpeed::kLimited:
            return "Limited";
        case config::UploadSpeed::kAdaptive:
            return "Adaptive";
    }
    // Reached for a value outside the enumerators. The switch has no default case, so the compiler
    // can warn when a new speed is added.
    return "As fast as possible";
}

// The counterpart of driveIconChanged, which stores the title in lower case: "Black" is kept as
// "black" and comes back as "Black". "automatic" has no branch of its own and, like an unknown
// text, ends at "Automatic".
QString driveIconTitle(const std::string& icon) {
    if (icon == "black") return "Black";
    if (icon == "white") return "White";
    return "Automatic";
}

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

    // The two numbers are the card's position and height, and the cards are spaced by hand: 446 +
    // 82 = 528 leaves 14 before the card at 542. Making a card taller therefore means moving its
    // neighbours and checking contentHeight.
    CardBuilder uploads(makeCardView(view, 446, 82), 16, label, secondary);
    uploads.title("Uploads");
    uploads.row("Upload speed", {c.uploadRateField, c.uploadSpeedPopup});
    uploads.help("Limited keeps uploads at the rate you set; Adaptive slows them while files are being opened. "
                 "Opening files is never slowed down.",
                 10.5);

    CardBuilder appearance(makeCardView(view, 282, 150), 16, label, secondary);
    appearance.title("Appearance");
    appearance.row("Theme", {c.themeModePopup});
    appearance.row("Drive icon", {c.driveIconPopup});
#ifdef __APPLE__
    appearance.row("Search from anywhere", {c.searchShortcutLabel});
#else
    appearance.row("Velmora folder in your home folder (~/Velmora)", {c.homeLinkSwitch});
#endif
    appearance.help("Choose the White drive icon if your file manager is dark.", 10.5);

    CardBuilder updates(makeCardView(view, 176, 90), 16, label, secondary);
    updates.title("Updates");
    updates.rowWithWidget(c.versionLabel, {c.checkUpdatesButton});
    // The row widget outlives a single view and keeps its layout, so its contents are put together
    // once. On a later build a second layout would be refused by Qt, and the label would be made
    // twice.
    if (!c.autoUpdateRow->layout()) {
        auto* line = new QHBoxLayout(c.autoUpdateRow);
        line->setContentsMargins(0, 0, 0, 0);
        QLabel* text = makeLabel("Install updates automatically", systemFont(12.5));
        text->setObjectName("autoUpdateText");
        line->addWidget(text);
        line->addStretch(1);
        line->addWidget(c.autoUpdateSwitch, 0, Qt::AlignVCenter);
    }
    // Set on every build, also when the row already existed, so the text takes the label colour of
    // the present card. The label is found by its object name, which must stay the same as the one
    // given above.
    if (auto* text = c.autoUpdateRow->findChild<QLabel*>("autoUpdateText")) text->setStyleSheet(updates.labelCss);
    updates.layout->addWidget(c.autoUpdateRow);
    updates.help("Updates come from your package manager, like those of your other programs.", 10);
    updates.stretch();

    // Taller than the other one-row cards: its note wraps to two lines.
    CardBuilder privacy(makeCardView(view, 50, 110), 16, label, secondary);
    privacy.title("Privacy");
    privacy.row("Write error reports", {c.sendReportsSwitch}, 12.5);
    privacy.help("When something goes wrong, Velmora writes a short technical report to its log folder "
                 "(~/.local/state/Velmora/reports). Nothing is sent anywhere, and reports never include your files.",
                 10);
    privacy.layout->setSpacing(2);
    privacy.layout->setContentsMargins(16, 6, 16, 8);
    return view;
}

// Copies the config into the controls; the change handlers below go the other way. Controls for
// things kept elsewhere, such as the theme and the log-in item, are not touched here.
void SettingsWindowController::fillConfigControls() {
    const config::VelmoraConfig& config = deps_.state.config();
    Controls& c = controls_;
    selectTitle(c.uploadSpeedPopup, uploadSpeedTitle(config.uploadSpeed), "As fast as possible");
    // The field counts in millions of the stored unit: 2'500'000 shows as 2.5, and
    // uploadRateChanged multiplies it back.
    c.uploadRateField->setValue(static_cast<double>(config.uploadRateLimit) / 1'000'000.0);
    // The parent is checked because a widget without one would open as a window of its own when
    // made visible, which could happen before the view has taken the field in.
    c.uploadRateField->setVisible(config.uploadSpeed == config::UploadSpeed::kLimited &&
                                  c.uploadRateField->parentWidget() != nullptr);
    selectTitle(c.driveIconPopup, driveIconTitle(config.driveIcon), "Automatic");
    c.homeLinkSwitch->setChecked(config.homeLink);
    c.sendReportsSwitch->setChecked(config.errorReports);

    // Space for recent files: a listed size, else Custom with the size in the field.
    QString spaceTitle = "Custom...";
    for (const QString& title : Preferences::spaceLimits()) {
        // A limit of 5'000'000'000 finds "5 GB" and 0 finds "Automatic", while 20'000'000'000
        // matches no title and stays at "Custom...". The "Custom..." entry itself yields no value,
        // and an empty optional does not equal a number.
        if (spaceLimitBytes(title) == config.cacheLimit) spaceTitle = title;
    }
    selectTitle(c.spacePopup, spaceTitle, "Automatic");
    c.spaceCustomField->setValue(static_cast<double>(config.cacheLimit) / 1e9);
    c.spaceCustomField->setVisible(spaceTitle == "Custom..." && c.spaceCustomField->parentWidget() != nullptr);
}

// Goes straight to the log-in item, not through changeSetting as the switches backed by the config
// do.
void SettingsWindowController::loginSwitchChanged() { deps_.loginItem.setEnabled(controls_.loginSwitch->isChecked()); }

void SettingsWindowController::uploadSpeedChanged() {
    const QString title = controls_.uploadSpeedPopup->currentText();
    // A title that is neither "Limited" nor "Adaptive", including an empty one, means unlimited.
    const config::UploadSpeed speed = title == "Limited"    ? config::UploadSpeed::kLimited
                                      : title == "Adaptive" ? config::UploadSpeed::kAdaptive
                                                            : config::UploadSpeed::kUnlimited;
    changeSetting("Upload Speed Was Not Changed", [speed](config::VelmoraConfig& c) {
        c.uploadSpeed = speed;
        // Fills in the default where no rate is set, whichever speed was picked, so a later switch
        // to Limited does not start from a rate of 0.
        if (c.uploadRateLimit == 0) c.uploadRateLimit = config::kDefaultUploadRateLimit;
    });
}

void SettingsWindowController::uploadRateChanged() {
    // Rounded, not cut off: a product that floating point leaves just under a whole number would
    // otherwise lose one.
    const auto rate = static_cast<std::uint64_t>(std::llround(controls_.uploadRateField->value() * 1'000'000.0));
    // Editing can end without a change; the setting is then not written again.
    if (rate == deps_.state.config().uploadRateLimit) return;
    changeSetting("Upload Speed Was Not Changed", [rate](config::VelmoraConfig& c) { c.uploadRateLimit = rate; });
}

void SettingsWindowController::themeModeChanged() {
    // With nothing selected the popup's text is empty, which is no theme, so "System" is stored
    // instead.
    const QString title = controls_.themeModePopup->currentIndex() < 0 ? "System" : controls_.themeModePopup->currentText();
    // Stored before applyTheme() is called, since that call is not handed the new title.
    Preferences(deps_.preferences).setText(Preferences::kThemeMode, title);
    deps_.appearance.applyTheme();
}

void SettingsWindowController::driveIconChanged() {
    const std::string icon = controls_.driveIconPopup->currentText().toLower().toStdString();
    changeSetting("Drive Icon Was Not Changed", [icon](config::VelmoraConfig& c) { c.driveIcon = icon; });
}

void SettingsWindowController::homeLinkToggled() {
    const bool on = controls_.homeLinkSwitch->isChecked();
    changeSetting("The Velmora Folder Was Not Changed", [on](config::VelmoraConfig& c) { c.homeLink = on; });
}

void SettingsWindowController::sendReportsToggled() {
    const bool on = controls_.sendReportsSwitch->isChecked();
    changeSetting("Error Reports Were Not Changed", [on](config::VelmoraConfig& c) { c.errorReports = on; });
}

// Asks off the main thread whether updates can be installed automatically and shows or hides the
// row when the answer is in. Without a runner the row keeps its present visibility.
void SettingsWindowController::refreshAutoUpdateRow() {
    if (!deps_.runner) return;
    // Copied to a local so that the background job captures the runner and not this controller;
    // the runner has to live until the job is done.
    process::ProcessRunner* runner = deps_.runner;
    offMainThread<bool>(
        this, [runner] { return app::UpdateCheck(*runner, build::kVersion).canInstallAutomatically(); },
        [this](bool offered) { controls_.autoUpdateRow->setVisible(offered); });
}

void SettingsWindowController::checkUpdatesClicked() {
    if (!deps_.runner) {
        deps_.alerts.present({Alert::Style::informational, "Check for Updates",
                              QString("This build of Velmora %1 was not installed from a package").arg(build::kVersion),
                              {"OK"}});
        // Emitted on this path too, so a listener hears of the finished check with or without a
        // runner.
        emit updatesChecked();
        return;
    }
    process::ProcessRunner* runner = deps_.runner;
    // Disabled until the message is back on the main thread, so checks started from this button do
    // not overlap.
    controls_.checkUpdatesButton->setEnabled(false);
    // Both the search and the wording of its result happen in the background; a finished string is
    // what crosses to the main thread, where the alert and the controls are used.
    offMainThread<std::string>(
        this,
        [runner] {
            app::UpdateCheck check(*runner, build::kVersion);
            return app::UpdateCheck::message(check.find(), build::kVersion);
        },
        [this](std::string message) {
            controls_.checkUpdatesButton->setEnabled(true);
            deps_.alerts.present(
                {Alert::Style::informational, "Check for Updates", QString::fromStdString(message), {"OK"}});
            emit updatesChecked();
        });
}

}  // namespace velmora::ui
