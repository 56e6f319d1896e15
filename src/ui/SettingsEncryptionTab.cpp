// The Encryption tab: end-to-end encryption on or off, and the recovery key.

#include "ui/SettingsWidgets.h"
#include "ui/SettingsWindowController.h"
#include "ui/SymbolIcons.h"

namespace velmora::ui {

using namespace settings;

// Places the shared controls into two cards and gives the icons their first state. The green marks
// set here are provisional: updateEncryptionDisplay() then corrects the first and decides whether
// the second is visible.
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
    // Has to come after the icons are set, or the green mark would replace the one chosen for
    // encryption that is off.
    updateEncryptionDisplay();
    return view;
}

// Takes on or off from the switch, not from the config, so the switch must already show the
// setting in force when this is called; encryptionSwitchToggled sets it back first for that
// reason.
void SettingsWindowController::updateEncryptionDisplay() {
    const bool on = controls_.encryptionSwitch->isChecked();
    controls_.e2eeStatusValueLabel->setText(on ? "All files encrypted" : "Disabled");
    const QColor color = on ? QColor(52, 199, 89) : secondaryColor();
    QPixmap icon = SymbolIcons::pixmap(on ? "checkmark.circle.fill" : "xmark.circle.fill", 16, color);
    // A null pixmap leaves the earlier icon in place instead of blanking the label.
    if (!icon.isNull()) controls_.e2eeStatusIcon->setPixmap(icon);
    // Clears the "Encrypted" name given while the view was built, which would be false with
    // encryption off; the text label next to the icon states the condition.
    controls_.e2eeStatusIcon->setAccessibleName(QString());
    // "Saved" only for a key that is in use.
    const bool saved = actions_.encryption().recoveryKeySaved();
    controls_.recoveryStatusIcon->setVisible(saved);
    controls_.recoveryStatusValueLabel->setVisible(saved);
}

void SettingsWindowController::encryptionSwitchToggled() {
    // The running drive switches to the new setting (the controller rebuilds its bucket client).
    auto outcome = actions_.encryption().setEncryptionEnabled(controls_.encryptionSwitch->isChecked());
    // The switch shows what is in force, also after a refusal.
    controls_.encryptionSwitch->setChecked(deps_.state.config().encryptionEnabled);
    // The display is brought up to date before an alert opens, so the window behind the message
    // already matches the setting in force.
    updateEncryptionDisplay();
    if (outcome.error) presentRefusal(app::EncryptionTexts::kSwitchRefusedTitle, *outcome.error);
    // Tested apart from the error, not as its alternative: an outcome that carries both shows the
    // refusal first and then the passphrase.
    if (outcome.newPassphrase) presentPassphrase(app::EncryptionTexts::kNewKeyTitle, *outcome.newPassphrase);
}

void SettingsWindowController::makeKeyClicked() {
    const int answer = deps_.alerts.present({Alert::Style::warning,
                                             app::EncryptionTexts::kMakeKeyQuestion,
                                             app::EncryptionTexts::kMakeKeyExplanation,
                                             {app::EncryptionTexts::kMakeKeyButton, "Cancel"}});
    // Index 0 is the confirming button, so no key is made for any other answer.
    if (answer != 0) return;
    auto outcome = actions_.encryption().makeNewKey();
    // Refreshed whether or not a key was made, because the "Saved" mark depends on the key in use.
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
    // The key is fetched after the user has confirmed, and it is held in a local value, not in a
    // control. On failure the error's description becomes the text of the refusal.
    auto key = actions_.encryption().recoveryKey();
    if (!key.ok()) {
        presentRefusal(app::EncryptionTexts::kShowKeyRefusedTitle, key.error().description);
        return;
    }
    presentPassphrase(app::EncryptionTexts::kCurrentKeyTitle, key.value());
}

}  // namespace velmora::ui
