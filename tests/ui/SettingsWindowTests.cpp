#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>

#include "UiTestSupport.h"
#include "support/CacheFiles.h"
#include "app/SizeText.h"
#include "ui/CardView.h"
#include "ui/SettingsWindowController.h"

namespace velmora::ui {
namespace {

using namespace velmora::ui::test;

struct SettingsFixture : DriveFixture {
    std::filesystem::path loginFile = velmora::test::makeTempDirectory("autostart") / "sub" / "com.velmora.drive.desktop";
    int menuUpdates = 0;
    std::unique_ptr<SettingsWindowController> settings;

    explicit SettingsFixture(config::VelmoraConfig stored = completeConfig()) : DriveFixture(std::move(stored)) {
        settings = std::make_unique<SettingsWindowController>(SettingsWindowController::Dependencies{
            *state, configStore, preferences, *appearance, alerts, urls,
            LoginItem(loginFile, LoginItem::autostartEntryText()), [this] { ++menuUpdates; }});
        appearance->addWindow([this](bool dark) { settings->applyTheme(dark); });
    }
    QWidget* currentView() const { return settings->containerView()->findChild<QWidget*>(
        SettingsWindowController::rawValue(settings->currentTab()) + "View", Qt::FindDirectChildrenOnly); }
};

TEST(SettingsWindow, TabSwitchKeepsTopEdgeAndChangesHeightByTheContentDifference) {
    SettingsFixture f;
    f.settings->show();
    QWidget* window = f.settings->window();
    const QRect general = window->geometry();
    EXPECT_EQ(window->windowTitle(), "General");
    EXPECT_EQ(f.settings->containerView()->height(), 620);
    EXPECT_EQ(window->width(), 520);

    struct Step {
        const char* tab;
        int contentHeight;
    };
    for (const Step& step : {Step{"Account", 260}, Step{"Storage", 270}, Step{"Encryption", 310}, Step{"General", 620}}) {
        f.settings->toolbarTabClicked(step.tab);
        EXPECT_EQ(window->windowTitle(), step.tab);
        EXPECT_EQ(window->geometry().top(), general.top()) << step.tab;
        EXPECT_EQ(window->geometry().left(), general.left()) << step.tab;
        EXPECT_EQ(window->width(), general.width()) << step.tab;
        EXPECT_EQ(window->height() - general.height(), step.contentHeight - 620) << step.tab;
    }
    f.settings->toolbarTabClicked("general");  // not a tab: ignored
    f.settings->toolbarTabClicked("Account");
    f.settings->toolbarTabClicked("Nowhere");
    EXPECT_EQ(f.settings->currentTab(), TabIdentifier::account);
}

TEST(SettingsWindow, AccountTabShowsTrimmedAddressOrNoAccountForm) {
    {
        SettingsFixture f(completeConfig("  ann@example.org \n"));
        f.settings->show();
        f.settings->toolbarTabClicked("Account");
        EXPECT_EQ(f.settings->controls().accountEmailLabel->text(), "ann@example.org");
        EXPECT_TRUE(f.settings->controls().signOutButton->isVisible());
        EXPECT_TRUE(f.settings->controls().openInBrowserButton->isVisible());
        EXPECT_FALSE(f.settings->controls().loginButton->isVisible());
        EXPECT_EQ(f.currentView()->findChild<QLabel*>("noAccountHeading"), nullptr);

        // Signed out elsewhere: the tab is rebuilt on its next display.
        f.configStore.stored.userEmail = "   ";
        f.settings->toolbarTabClicked("Account");
        EXPECT_NE(f.currentView()->findChild<QLabel*>("noAccountHeading"), nullptr);
        EXPECT_TRUE(f.settings->controls().loginButton->isVisible());
        EXPECT_FALSE(f.settings->controls().signOutButton->isVisible());
    }
    {
        SettingsFixture f(completeConfig(""));
        f.settings->show();
        f.settings->toolbarTabClicked("Account");
        QLabel* heading = f.currentView()->findChild<QLabel*>("noAccountHeading");
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->text(), "No Account Linked");
        f.settings->controls().loginButton->click();
        ASSERT_EQ(f.urls.opened.size(), 1u);
        EXPECT_TRUE(f.urls.opened[0].toString().endsWith("/"));
    }
}

TEST(SettingsWindow, ThemePopupRebuildsTheViewDarkAndKeepsItsSelection) {
    SettingsFixture f;
    f.preferences.setValue(Preferences::kThemeMode, "Light");
    f.appearance->applyTheme();
    f.settings->show();
    QWidget* before = f.currentView();
    ASSERT_NE(before, nullptr);
    ASSERT_FALSE(before->findChild<CardView*>()->isDark());

    QComboBox* popup = f.settings->controls().themeModePopup;
    EXPECT_EQ(popup->currentText(), "Light");
    popup->setCurrentIndex(popup->findText("Dark"));
    emit popup->activated(popup->currentIndex());

    EXPECT_EQ(f.preferences.value(Preferences::kThemeMode)->toString(), "Dark");
    EXPECT_TRUE(f.settings->isDark());
    QWidget* after = f.currentView();
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_TRUE(after->findChild<CardView*>()->isDark());
    EXPECT_EQ(f.settings->controls().themeModePopup->currentText(), "Dark");
    EXPECT_TRUE(after->isAncestorOf(f.settings->controls().themeModePopup));
}

TEST(SettingsWindow, ShowRefreshesTheCacheSize) {
    SettingsFixture f;
    f.settings->show();
    f.settings->toolbarTabClicked("Storage");
    std::vector<std::uint8_t> bytes(300 * 1024, 7);
    ASSERT_TRUE(velmora::test::putCachedFile(*f.services.cache, "docs/a.bin", std::string(bytes.begin(), bytes.end())));
    f.settings->window()->hide();

    const QString expected = QString::fromStdString(app::formatSize(static_cast<std::int64_t>(f.services.cache->totalBytes())));
    ASSERT_NE(expected, "0 KB");
    f.settings->show();
    EXPECT_EQ(f.settings->currentTab(), TabIdentifier::storage);
    EXPECT_TRUE(waitUntil([&] { return f.settings->controls().storageUsingLabel->text() == expected; }));

    // Remove Recent Files: cancel keeps the file, confirm empties the cache and shows the new size.
    f.alerts.answers = {1, 0};
    f.settings->freeUpSpaceClicked();
    EXPECT_TRUE(velmora::test::cachedBytes(*f.services.cache, "docs/a.bin").has_value());
    f.settings->freeUpSpaceClicked();
    EXPECT_TRUE(waitUntil([&] { return !velmora::test::cachedBytes(*f.services.cache, "docs/a.bin").has_value(); }));
    const QString emptied = QString::fromStdString(app::formatSize(static_cast<std::int64_t>(f.services.cache->totalBytes())));
    EXPECT_TRUE(waitUntil([&] { return f.settings->controls().storageUsingLabel->text() == emptied; }));
    ASSERT_EQ(f.alerts.shown.size(), 2u);
    EXPECT_EQ(f.alerts.shown[0].message, "Remove Recent Files from this Mac?");
    EXPECT_EQ(f.alerts.shown[0].buttons, (QStringList{"Remove Recent Files", "Cancel"}));
}

TEST(SettingsWindow, ControlsReadStoredPreferencesWithTheirDefaults) {
    SettingsFixture f;
    f.preferences.setValue(Preferences::kAutoUpdate, "no");
    f.preferences.setValue(Preferences::kSendReports, false);
    f.preferences.setValue(Preferences::kSpaceLimit, "10 GB");
    f.preferences.setValue(Preferences::kUploadSpeed, "Adaptive");
    f.settings->show();
    const auto& c = f.settings->controls();
    EXPECT_TRUE(c.autoUpdateSwitch->isChecked());
    EXPECT_FALSE(c.sendReportsSwitch->isChecked());
    EXPECT_EQ(c.uploadSpeedPopup->currentText(), "Adaptive");
    EXPECT_EQ(c.driveIconPopup->currentText(), "Automatic");
    EXPECT_EQ(c.themeModePopup->currentText(), "System");
    for (int visit = 0; visit < 2; ++visit) {
        f.settings->toolbarTabClicked("Storage");
        EXPECT_EQ(c.spacePopup->currentText(), "10 GB");
        f.settings->toolbarTabClicked("General");
    }
    EXPECT_EQ(c.searchShortcutLabel->text(), QString::fromUtf8("\u2303\u2325O"));
    EXPECT_EQ(c.versionLabel->text(), "Version 1.0.0 (42)");
}

TEST(SettingsWindow, ControlsStoreWhatTheUserChose) {
    SettingsFixture f;
    f.settings->show();
    const auto& c = f.settings->controls();
    c.spacePopup->setCurrentIndex(c.spacePopup->findText("Custom..."));
    emit c.spacePopup->activated(c.spacePopup->currentIndex());
    c.autoUpdateSwitch->click();  // on by default: now off
    c.sendReportsSwitch->click();
    c.sendReportsSwitch->click();
    EXPECT_EQ(f.preferences.value(Preferences::kSpaceLimit)->toString(), "Custom...");
    EXPECT_EQ(f.preferences.value(Preferences::kAutoUpdate)->typeId(), QMetaType::Bool);
    EXPECT_FALSE(f.preferences.value(Preferences::kAutoUpdate)->toBool());
    EXPECT_TRUE(f.preferences.value(Preferences::kSendReports)->toBool());
    EXPECT_TRUE(f.alerts.shown.empty());  // "Custom..." opens nothing

    // Open at log-in: the file appears (folder created) and goes; the switch reads it back.
    EXPECT_FALSE(c.loginSwitch->isChecked());
    c.loginSwitch->click();
    EXPECT_TRUE(std::filesystem::exists(f.loginFile));
    f.settings->show();
    EXPECT_TRUE(c.loginSwitch->isChecked());
    c.loginSwitch->click();
    EXPECT_FALSE(std::filesystem::exists(f.loginFile));
    EXPECT_TRUE(std::filesystem::is_directory(f.loginFile.parent_path()));

    c.checkUpdatesButton->click();
    ASSERT_EQ(f.alerts.shown.size(), 1u);
    EXPECT_EQ(f.alerts.shown[0].message, "You're up to date!");
    EXPECT_EQ(f.alerts.shown[0].informativeText, "Velmora 1.0.0 is currently the latest version available.");
}

// A passphrase the user sees: once, selectable, with the advice to write it down.
void expectPassphraseShown(const Alert& alert, const QString& title, const std::string& passphrase) {
    EXPECT_EQ(alert.message, title);
    EXPECT_EQ(alert.informativeText,
              QString::fromStdString(passphrase) + "\n\n" + app::EncryptionTexts::kWriteItDown);
    EXPECT_TRUE(alert.selectableText);
}

bool savedStatusShown(const SettingsWindowController::Controls& c) {
    return !c.recoveryStatusValueLabel->isHidden() && !c.recoveryStatusIcon->isHidden();
}

TEST(SettingsWindow, EncryptionSwitchMakesTheDefaultPassphraseShowsItOnceAndKeepsIt) {
    SettingsFixture f;
    f.settings->show();
    f.settings->toolbarTabClicked("Encryption");
    const auto& c = f.settings->controls();
    EXPECT_EQ(c.e2eeStatusValueLabel->text(), "Disabled");
    EXPECT_FALSE(savedStatusShown(c));
    c.encryptionSwitch->click();
    ASSERT_FALSE(f.configStore.saves.empty());
    const std::string passphrase = f.configStore.stored.encryptionPassphrase;
    EXPECT_TRUE(f.configStore.stored.encryptionEnabled);
    EXPECT_EQ(passphrase.size(), 36u);
    EXPECT_EQ(f.state->config().encryptionPassphrase, passphrase);
    EXPECT_EQ(c.e2eeStatusValueLabel->text(), "All files encrypted");
    EXPECT_TRUE(savedStatusShown(c));
    ASSERT_EQ(f.alerts.shown.size(), 1u);
    expectPassphraseShown(f.alerts.shown[0], app::EncryptionTexts::kNewKeyTitle, passphrase);

    c.encryptionSwitch->click();
    EXPECT_FALSE(f.configStore.stored.encryptionEnabled);
    EXPECT_EQ(c.e2eeStatusValueLabel->text(), "Disabled");
    EXPECT_FALSE(savedStatusShown(c));
    c.encryptionSwitch->click();
    EXPECT_EQ(f.configStore.stored.encryptionPassphrase, passphrase);
    EXPECT_TRUE(savedStatusShown(c));
    EXPECT_EQ(f.alerts.shown.size(), 1u);  // an existing passphrase is not shown again
}

TEST(SettingsWindow, NewKeyOnlyAfterConfirmationShownOnceAndTheEarlierKeyKept) {
    config::VelmoraConfig stored = completeConfig();
    stored.encryptionPassphrase = "earlier-key";
    SettingsFixture f(stored);
    f.settings->show();
    f.alerts.answers = {1};
    f.settings->makeKeyClicked();
    EXPECT_TRUE(f.configStore.saves.empty());
    ASSERT_EQ(f.alerts.shown.size(), 1u);
    EXPECT_EQ(f.alerts.shown[0].message, app::EncryptionTexts::kMakeKeyQuestion);
    EXPECT_TRUE(f.alerts.shown[0].informativeText.contains("stay readable with the earlier key"));
    EXPECT_EQ(f.alerts.shown[0].buttons, (QStringList{"Make New Key", "Cancel"}));

    f.alerts.answers = {0};
    f.settings->controls().makeKeyButton->click();
    const std::string key = f.configStore.stored.encryptionPassphrase;
    EXPECT_TRUE(QString::fromStdString(key).startsWith("VLM-"));
    EXPECT_EQ(key.size(), 22u);
    EXPECT_EQ(f.configStore.stored.previousEncryptionPassphrases, (std::vector<std::string>{"earlier-key"}));
    EXPECT_EQ(f.state->config().encryptionPassphrase, key);
    EXPECT_FALSE(f.configStore.stored.encryptionEnabled);  // encryption stays off
    ASSERT_EQ(f.alerts.shown.size(), 3u);
    expectPassphraseShown(f.alerts.shown[2], app::EncryptionTexts::kNewKeyTitle, key);
}

TEST(SettingsWindow, RecoveryKeyIsShownAfterConfirmationOrSaysWhyNot) {
    config::VelmoraConfig stored = completeConfig();
    stored.encryptionEnabled = true;
    stored.encryptionPassphrase = "VLM-CURRENT";
    SettingsFixture f(stored);
    f.settings->show();
    f.settings->toolbarTabClicked("Encryption");
    const auto& c = f.settings->controls();
    EXPECT_TRUE(savedStatusShown(c));

    f.alerts.answers = {1};
    c.showKeyButton->click();
    ASSERT_EQ(f.alerts.shown.size(), 1u);
    EXPECT_EQ(f.alerts.shown[0].message, app::EncryptionTexts::kShowKeyQuestion);
    f.alerts.answers = {0};
    c.showKeyButton->click();
    ASSERT_EQ(f.alerts.shown.size(), 3u);
    expectPassphraseShown(f.alerts.shown[2], app::EncryptionTexts::kCurrentKeyTitle, "VLM-CURRENT");
    EXPECT_TRUE(f.configStore.saves.empty());

    SettingsFixture none;
    none.settings->show();
    none.settings->showKeyClicked();
    ASSERT_EQ(none.alerts.shown.size(), 2u);
    EXPECT_EQ(none.alerts.shown[1].message, app::EncryptionTexts::kShowKeyRefusedTitle);
    EXPECT_EQ(none.alerts.shown[1].informativeText, app::EncryptionTexts::kNoKey);
    EXPECT_FALSE(none.alerts.shown[1].selectableText);
}

// With the secret store unreadable no key may be made or replaced: the window says so in one
// line and shows the live state again.
TEST(SettingsWindow, ARefusedChangeSaysWhyAndTheSwitchShowsTheLiveState) {
    config::VelmoraConfig stored = completeConfig();
    stored.secretsUnavailable = true;
    SettingsFixture f(stored);
    bool started = false;
    f.state->startDrive([&] { started = true; });
    ASSERT_TRUE(waitUntil([&] { return started; }));
    f.settings->show();
    f.settings->toolbarTabClicked("Encryption");
    const auto& c = f.settings->controls();

    c.encryptionSwitch->click();
    EXPECT_FALSE(c.encryptionSwitch->isChecked());
    EXPECT_EQ(c.e2eeStatusValueLabel->text(), "Disabled");
    ASSERT_EQ(f.alerts.shown.size(), 1u);
    EXPECT_EQ(f.alerts.shown[0].message, app::EncryptionTexts::kSwitchRefusedTitle);
    EXPECT_EQ(f.alerts.shown[0].informativeText, app::EncryptionTexts::kSwitchSecretsUnavailable);

    f.alerts.answers = {0};
    c.makeKeyButton->click();
    ASSERT_EQ(f.alerts.shown.size(), 3u);
    EXPECT_EQ(f.alerts.shown[2].message, app::EncryptionTexts::kMakeKeyRefusedTitle);
    EXPECT_EQ(f.alerts.shown[2].informativeText,
              "The secret store could not be read, so no new key was made: unlock the keyring and try again");

    EXPECT_TRUE(f.configStore.saves.empty());
    EXPECT_FALSE(f.state->config().encryptionEnabled);
    EXPECT_TRUE(f.state->config().encryptionPassphrase.empty());
}

TEST(SettingsWindow, SignOutStopsTheDriveAndClearsOnlyAddressAndBucket) {
    SettingsFixture f(completeConfig("ann+drive@example.org"));
    bool started = false;
    f.state->startDrive([&] { started = true; });
    ASSERT_TRUE(waitUntil([&] { return started; }));
    ASSERT_TRUE(f.state->isMounted());
    f.settings->show();

    f.settings->openInBrowserClicked();
    ASSERT_EQ(f.urls.opened.size(), 1u);
    EXPECT_TRUE(f.urls.opened[0].toString(QUrl::FullyEncoded).endsWith("/dashboard?email=ann+drive@example.org"));

    f.alerts.answers = {1};
    f.settings->signOutClicked();
    EXPECT_TRUE(f.state->isMounted());
    EXPECT_EQ(f.configStore.stored.userEmail, "ann+drive@example.org");

    f.alerts.answers = {0, 0};
    f.settings->signOutClicked();
    ASSERT_TRUE(waitUntil([&] { return f.menuUpdates == 1; }));
    EXPECT_FALSE(f.state->isMounted());
    EXPECT_EQ(f.configStore.stored.userEmail, "");
    EXPECT_EQ(f.configStore.stored.bucketName, "");
    EXPECT_EQ(f.configStore.stored.accountId, "acct");
    EXPECT_EQ(f.configStore.stored.secretAccessKey, "secret");
    EXPECT_FALSE(f.settings->window()->isVisible());
    EXPECT_EQ(f.alerts.shown.back().message, "Signed Out");
    EXPECT_EQ(f.alerts.shown.back().informativeText, "You have signed out of Velmora on this Mac.");
    EXPECT_EQ(f.alerts.shown[1].message, "Sign Out of This Mac?");
    EXPECT_EQ(f.alerts.shown[1].style, Alert::Style::critical);
}

}  // namespace
}  // namespace velmora::ui
