/*
 * Drives the settings window through SettingsWindowController and compares what it shows with what
 * reached the config store, the live AppState, and the recorded alerts and URLs. A test sets the
 * stored configuration, shows the window, switches tab by name, then works the widgets returned by
 * controls() or calls a click handler directly. Answers for alerts are queued before the click
 * that raises them, as button indexes: 0 is the first button, and 1 is Cancel in the two-button
 * questions. Work that finishes later is awaited with waitUntil on a label, a flag or a signal.
 * One test builds its own objects instead of SettingsFixture, because it needs the real
 * configuration store.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <algorithm>
#include <QLabel>

#include <QMenu>
#include "UiTestSupport.h"
#include "app/DefaultDriveServices.h"
#include "app/SizeText.h"
#include "support/CacheFiles.h"
#include "support/FakeProcessRunner.h"
#include "support/S3TestServer.h"
#include "support/SecretServiceSession.h"
#include "ui/CardView.h"
#include "ui/SettingsWindowController.h"
#include "ui/StatusItemManager.h"

namespace velmora::ui {
namespace {

using namespace velmora::ui::test;

// Adds a settings window to the drive fixture. The window is declared last, so it is destroyed
// first, while the runner, the counter and the base fixture's objects that it was given still
// exist.
struct SettingsFixture : DriveFixture {
    // The "sub" folder is part of the path but is not created here, so switching on open at log-in
    // has to create the parent folder as well as the file.
    std::filesystem::path loginFile = velmora::test::makeTempDirectory("autostart") / "sub" / "com.velmora.drive.desktop";
    // Counts calls of the callback handed to the window. Sign-out calls it, so a test can use the
    // count to know that the sign-out has run through.
    int menuUpdates = 0;
    velmora::test::FakeProcessRunner runner;
    std::unique_ptr<SettingsWindowController> settings;

    // The stored configuration goes to the base first, because the window is built on the state
    // and services that the base sets up. That is why settings is created in the body and not in
    // the initializer list.
    explicit SettingsFixture(config::VelmoraConfig stored = completeConfig()) : DriveFixture(std::move(stored)) {
        settings = std::make_unique<SettingsWindowController>(SettingsWindowController::Dependencies{
            *state, configStore, preferences, *appearance, alerts, urls,
            LoginItem(loginFile, LoginItem::autostartEntryText()), [this] { ++menuUpdates; }, &runner});
        // Connects the appearance manager to this window: a theme change reaches applyTheme
        // through this callback. Without it the theme popup could store its value and the window
        // would keep its old look.
        appearance->addWindow([this](bool dark) { settings->applyTheme(dark); });
    }
    // Finds the view of the current tab by object name, the tab's raw value followed by "View",
    // among the container's direct children. Tabs can be rebuilt, so call this again after a
    // switch or a theme change and do not keep the pointer. It returns null when no child has that
    // name.
    QWidget* currentView() const { return settings->containerView()->findChild<QWidget*>(
        SettingsWindowController::rawValue(settings->currentTab()) + "View", Qt::FindDirectChildrenOnly); }
};

TEST(SettingsWindow, TabSwitchKeepsTopEdgeAndChangesHeightByTheContentDifference) {
    SettingsFixture f;
    f.settings->show();
    QWidget* window = f.settings->window();
    // The geometry on the General tab is the baseline for all later steps. Its content is 620
    // high, the number that is subtracted below.
    const QRect general = window->geometry();
    EXPECT_EQ(window->windowTitle(), "Velmora Settings");
    EXPECT_EQ(f.settings->containerView()->height(), 620);
    EXPECT_EQ(window->width(), 520);

    struct Step {
        const char* tab;
        int contentHeight;
    };
    // The steps run in one window, so each switch starts from the previous tab's size. Ending on
    // General proves that the changes do not add up to a drift: the last difference must be 0.
    for (const Step& step : {Step{"Account", 260}, Step{"Storage", 390}, Step{"Encryption", 310}, Step{"General", 620}}) {
        f.settings->toolbarTabClicked(step.tab);
        EXPECT_EQ(window->windowTitle(), "Velmora Settings");
        EXPECT_EQ(window->geometry().top(), general.top()) << step.tab;
        EXPECT_EQ(window->geometry().left(), general.left()) << step.tab;
        EXPECT_EQ(window->width(), general.width()) << step.tab;
        // Compares differences and not absolute heights, so anything the window adds around its
        // content cancels out. For Account, 260 - 620 means that the window must be 360 lower than
        // on General.
        EXPECT_EQ(window->height() - general.height(), step.contentHeight - 620) << step.tab;
    }
    // Tab names are matched with their exact case. An unknown name must leave the current tab
    // alone, which the step to Account followed by "Nowhere" makes visible.
    f.settings->toolbarTabClicked("general");  // not a tab: ignored
    f.settings->toolbarTabClicked("Account");
    f.settings->toolbarTabClicked("Nowhere");
    EXPECT_EQ(f.settings->currentTab(), TabIdentifier::account);
}

TEST(SettingsWindow, AccountTabShowsTrimmedAddressOrNoAccountForm) {
    {
        // The stored address has spaces and a newline around it. The label must show it without
        // them, and the address still counts as an account.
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
        // Blanking the address alone would not be enough: a configuration with a bucket but no
        // address is a valid setup and shows the bucket form without the heading, as the last
        // block checks. The bucket and its keys go too, so that the log-in appears.
        f.configStore.stored.bucketName.clear();
        f.configStore.stored.accountId.clear();
        f.configStore.stored.accessKeyId.clear();
        // Clicking the tab that is already open counts as a new display. The change was made
        // straight in the store, so this click has to read the configuration again. The view and
        // the buttons are looked up afresh afterwards, since the old ones belong to the earlier
        // view.
        f.settings->toolbarTabClicked("Account");
        EXPECT_NE(f.currentView()->findChild<QLabel*>("noAccountHeading"), nullptr);
        EXPECT_TRUE(f.settings->controls().loginButton->isVisible());
        EXPECT_FALSE(f.settings->controls().signOutButton->isVisible());
    }
    {
        // Nothing set up: the log-in above the bucket form.
        SettingsFixture f(config::VelmoraConfig{});
        f.settings->show();
        f.settings->toolbarTabClicked("Account");
        QLabel* heading = f.currentView()->findChild<QLabel*>("noAccountHeading");
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->text(), "No Account Linked");
        f.settings->controls().loginButton->click();
        ASSERT_EQ(f.urls.opened.size(), 1u);
        EXPECT_TRUE(f.urls.opened[0].toString().endsWith("/"));
    }
    {
        // A bucket of one's own: its form, and no account items.
        SettingsFixture f(completeConfig(""));
        f.settings->show();
        f.settings->toolbarTabClicked("Account");
        EXPECT_EQ(f.currentView()->findChild<QLabel*>("noAccountHeading"), nullptr);
        EXPECT_FALSE(f.settings->controls().loginButton->isVisible());
        EXPECT_TRUE(f.settings->controls().bucketField->isVisible());
        EXPECT_EQ(f.settings->controls().bucketField->text(), "bucket");
    }
}

// A first start with nothing set up opens the window on the bucket form, not the General tab.
TEST(SettingsWindow, TheBucketFormIsWhereAFirstStartOpens) {
    SettingsFixture f(config::VelmoraConfig{});
    // Called without show() before it: showBucketForm has to make the window visible as well as
    // choose the tab.
    f.settings->showBucketForm();
    EXPECT_EQ(f.settings->currentTab(), TabIdentifier::account);
    EXPECT_TRUE(f.settings->window()->isVisible());
    EXPECT_TRUE(f.settings->controls().endpointField->isVisible());
    EXPECT_TRUE(f.settings->controls().connectButton->isVisible());
}

TEST(SettingsWindow, ThemePopupRebuildsTheViewDarkAndKeepsItsSelection) {
    SettingsFixture f;
    // Fixes the starting theme to Light before the window is shown. With the default of following
    // the system, the first view could already be dark on some machines, and the switch to Dark
    // would then prove nothing.
    f.preferences.setValue(Preferences::kThemeMode, "Light");
    f.appearance->applyTheme();
    f.settings->show();
    QWidget* before = f.currentView();
    ASSERT_NE(before, nullptr);
    ASSERT_FALSE(before->findChild<CardView*>()->isDark());

    // This pointer belongs to the view that the theme change replaces. After the activated signal
    // the test asks controls() for the popup again.
    QComboBox* popup = f.settings->controls().themeModePopup;
    EXPECT_EQ(popup->currentText(), "Light");
    popup->setCurrentIndex(popup->findText("Dark"));
    // QComboBox emits activated only for a choice made by the user, not for setCurrentIndex, so
    // the test emits it by hand to run the window's handler.
    emit popup->activated(popup->currentIndex());

    EXPECT_EQ(f.preferences.value(Preferences::kThemeMode)->toString(), "Dark");
    EXPECT_TRUE(f.settings->isDark());
    QWidget* after = f.currentView();
    ASSERT_NE(after, nullptr);
    // A different address shows that the view was built anew and not recoloured in place. The old
    // pointer is only compared, never followed.
    EXPECT_NE(after, before);
    EXPECT_TRUE(after->findChild<CardView*>()->isDark());
    EXPECT_EQ(f.settings->controls().themeModePopup->currentText(), "Dark");
    // Guards against controls() still pointing into the replaced view: the popup it returns has to
    // sit inside the new one.
    EXPECT_TRUE(after->isAncestorOf(f.settings->controls().themeModePopup));
}

// What Recently Deleted keeps in the bucket shows beside the cache: the running drive's count, and
// without a drive what the setting says.
TEST(SettingsWindow, StorageSaysWhatRecentlyDeletedKeeps) {
    // Covers both forms of the text: 30 gives a number of days, and 0 means that nothing is kept.
    // No drive is started here, so there is no count to show and the first form ends in "not
    // counted yet".
    for (int days : {30, 0}) {
        config::VelmoraConfig config;
        config.keepDeletedDays = days;
        SettingsFixture f(config);
        f.settings->show();
        f.settings->toolbarTabClicked("Storage");
        EXPECT_EQ(f.settings->controls().safetyNetLabel->text(),
                  days ? QString("kept 30 days; not counted yet") : QString("Off: deleted files are not kept"));
    }
}

TEST(SettingsWindow, ShowRefreshesTheCacheSize) {
    SettingsFixture f;
    f.settings->show();
    f.settings->toolbarTabClicked("Storage");
    std::vector<std::uint8_t> bytes(300 * 1024, 7);
    // The file enters the cache after the Storage tab was displayed, so the size on screen is now
    // out of date. Only the next show() can bring it up to date.
    ASSERT_TRUE(velmora::test::putCachedFile(*f.services.cache, "docs/a.bin", std::string(bytes.begin(), bytes.end())));
    f.settings->window()->hide();

    // The expected text comes from the cache's own total and not from the 307,200 bytes written,
    // so the test holds whatever else the cache counts.
    const QString expected = QString::fromStdString(app::formatSize(static_cast<std::int64_t>(f.services.cache->totalBytes())));
    // An empty cache would read "0 KB". If the expected text were the same, a label that was never
    // refreshed could pass.
    ASSERT_NE(expected, "0 KB");
    f.settings->show();
    // Hiding and showing the window keeps the tab, so the refresh has to happen for Storage
    // without a tab click.
    EXPECT_EQ(f.settings->currentTab(), TabIdentifier::storage);
    EXPECT_TRUE(waitUntil([&] { return f.settings->controls().storageUsingLabel->text() == expected; }));

    // Remove Recent Files: cancel keeps the file, confirm empties the cache and shows the new size.
    f.alerts.answers = {1, 0};
    f.settings->freeUpSpaceClicked();
    EXPECT_TRUE(velmora::test::cachedBytes(*f.services.cache, "docs/a.bin").has_value());
    f.settings->freeUpSpaceClicked();
    EXPECT_TRUE(waitUntil([&] { return !velmora::test::cachedBytes(*f.services.cache, "docs/a.bin").has_value(); }));
    // Taken after the file is gone, because the total read before the removal would still include
    // it.
    const QString emptied = QString::fromStdString(app::formatSize(static_cast<std::int64_t>(f.services.cache->totalBytes())));
    EXPECT_TRUE(waitUntil([&] { return f.settings->controls().storageUsingLabel->text() == emptied; }));
    ASSERT_EQ(f.alerts.shown.size(), 2u);
    EXPECT_EQ(f.alerts.shown[0].message, "Remove Recent Files from this Computer?");
    EXPECT_EQ(f.alerts.shown[0].buttons, (QStringList{"Remove Recent Files", "Cancel"}));
}

TEST(SettingsWindow, ControlsShowTheStoredConfiguration) {
    // The values are chosen to differ from the defaults where a default could hide a control that
    // is never filled in: the home link, for one, is on unless it is stored as off.
    config::VelmoraConfig stored = completeConfig();
    stored.uploadSpeed = config::UploadSpeed::kLimited;
    stored.uploadRateLimit = 2'500'000;
    stored.cacheLimit = 10'000'000'000ULL;
    stored.driveIcon = "white";
    stored.homeLink = false;
    stored.errorReports = true;
    SettingsFixture f(stored);
    f.settings->show();
    // Held by reference on purpose. Tabs may be rebuilt during the test, and a copy would keep
    // pointers to widgets of an earlier view.
    const auto& c = f.settings->controls();
    EXPECT_EQ(c.uploadSpeedPopup->currentText(), "Limited");
    EXPECT_TRUE(c.uploadRateField->isVisible());
    // The field counts in millions: the stored 2'500'000 shows as 2.5.
    EXPECT_DOUBLE_EQ(c.uploadRateField->value(), 2.5);
    EXPECT_EQ(c.driveIconPopup->currentText(), "White");
    EXPECT_FALSE(c.homeLinkSwitch->isChecked());
    EXPECT_TRUE(c.sendReportsSwitch->isChecked());
    EXPECT_EQ(c.themeModePopup->currentText(), "System");
    // Two visits, because the second display must again find the stored 10'000'000'000 among the
    // fixed choices as "10 GB" and must not fall back to the custom field.
    for (int visit = 0; visit < 2; ++visit) {
        f.settings->toolbarTabClicked("Storage");
        EXPECT_EQ(c.spacePopup->currentText(), "10 GB");
        EXPECT_FALSE(c.spaceCustomField->isVisible());
        f.settings->toolbarTabClicked("General");
    }
    EXPECT_EQ(c.versionLabel->text(), "Version 0.1.0");
#ifndef __APPLE__
    // No shortcut is registered on Linux, so none is shown.
    EXPECT_EQ(c.searchShortcutLabel, nullptr);
    // The label pointer alone would miss a shortcut written into some other text, so all labels in
    // the General view are searched for the Option key sign.
    const auto labels = f.currentView()->findChildren<QLabel*>();
    EXPECT_TRUE(std::none_of(labels.begin(), labels.end(),
                             [](QLabel* l) { return l->text().contains(QString::fromUtf8("\u2325")); }));
#endif
}

TEST(SettingsWindow, ControlsWriteTheConfigurationEveryDriveReads) {
    SettingsFixture f;
    f.settings->show();
    const auto& c = f.settings->controls();
    // Chooses an entry as a user would: select by title, then emit activated, which QComboBox does
    // not send for a change made in code. Without the emit nothing would be stored.
    auto choose = [](QComboBox* popup, const QString& title) {
        popup->setCurrentIndex(popup->findText(title));
        emit popup->activated(popup->currentIndex());
    };

    choose(c.uploadSpeedPopup, "Limited");
    EXPECT_EQ(f.configStore.stored.uploadSpeed, config::UploadSpeed::kLimited);
    // Choosing Limited without entering a rate leaves a usable limit of 1'000'000 in the store, so
    // the drive is not limited to zero.
    EXPECT_EQ(f.configStore.stored.uploadRateLimit, 1'000'000u);
    EXPECT_TRUE(c.uploadRateField->isVisible());
    c.uploadRateField->setValue(3.5);
    // setValue does not emit editingFinished, and the window stores the number on that signal. The
    // 3.5 entered becomes 3'500'000.
    emit c.uploadRateField->editingFinished();
    EXPECT_EQ(f.configStore.stored.uploadRateLimit, 3'500'000u);
    choose(c.uploadSpeedPopup, "Adaptive");
    EXPECT_EQ(f.configStore.stored.uploadSpeed, config::UploadSpeed::kAdaptive);
    EXPECT_FALSE(c.uploadRateField->isVisible());

    choose(c.driveIconPopup, "Black");
    EXPECT_EQ(f.configStore.stored.driveIcon, "black");
    c.homeLinkSwitch->click();  // on by default: now off
    EXPECT_FALSE(f.configStore.stored.homeLink);
    c.sendReportsSwitch->click();
    EXPECT_TRUE(f.configStore.stored.errorReports);

    f.settings->toolbarTabClicked("Storage");
    choose(c.spacePopup, "5 GB");
    EXPECT_EQ(f.configStore.stored.cacheLimit, 5'000'000'000ULL);
    choose(c.spacePopup, "Custom...");
    EXPECT_TRUE(c.spaceCustomField->isVisible());
    c.spaceCustomField->setValue(42);
    emit c.spaceCustomField->editingFinished();
    // The custom field counts in decimal gigabytes: 42 is stored as 42 × 1'000'000'000.
    EXPECT_EQ(f.configStore.stored.cacheLimit, 42'000'000'000ULL);
    choose(c.spacePopup, "Automatic");
    // Automatic is stored as 0, so a limit of 0 stands for "choose for me" and not for an empty
    // cache.
    EXPECT_EQ(f.configStore.stored.cacheLimit, 0u);
    // The live configuration has every change too (the running drive reads it).
    EXPECT_EQ(f.state->config().driveIcon, "black");
    EXPECT_TRUE(f.alerts.shown.empty());

    // Open at log-in: the file appears (folder created) and goes; the switch reads it back.
    EXPECT_FALSE(c.loginSwitch->isChecked());
    c.loginSwitch->click();
    EXPECT_TRUE(std::filesystem::exists(f.loginFile));
    // Showing the window again reads the switch from the login file. The check that follows
    // therefore tests the file's presence, not just the state that the click left behind.
    f.settings->show();
    EXPECT_TRUE(c.loginSwitch->isChecked());
    c.loginSwitch->click();
    EXPECT_FALSE(std::filesystem::exists(f.loginFile));
    // Switching off removes the file alone. The folder stays, since other programs may keep their
    // own entries in an autostart folder.
    EXPECT_TRUE(std::filesystem::is_directory(f.loginFile.parent_path()));
}

TEST(SettingsWindow, CheckForUpdatesSaysWhatThePackageManagerFound) {
    SettingsFixture f;
    f.settings->show();
    // Answers the package query with exit code 1, the case of a program that no package owns.
    // Other commands get no answer of their own from this responder.
    f.runner.setResponder([](const velmora::test::FakeProcessRunner::Call& call)
                              -> std::optional<velmora::test::FakeProcessRunner::Answer> {
        if (call.program == "dpkg-query") return velmora::test::FakeProcessRunner::exited(1, "", "no packages found");
        return std::nullopt;
    });
    bool checked = false;
    // Connected before the click, so that a check which finishes at once is noticed too.
    QObject::connect(f.settings.get(), &SettingsWindowController::updatesChecked, [&] { checked = true; });
    f.settings->controls().checkUpdatesButton->click();
    ASSERT_TRUE(waitUntil([&] { return checked; }));
    ASSERT_EQ(f.alerts.shown.size(), 1u);
    EXPECT_EQ(f.alerts.shown[0].informativeText, "This build of Velmora 0.1.0 was not installed from a package");
    // Without unattended-upgrades no automatic updates are offered.
    EXPECT_FALSE(f.settings->controls().autoUpdateRow->isVisible());
}

// The bucket form against the S3 test server: the real listing request of the drive's connection
// test, with the right and a wrong secret.
TEST(SettingsWindow, BucketFormTestsTheConnectionForRealAndSaysWhyNotInOneLine) {
    auto& server = velmora::test::S3TestServer::instance();
    ASSERT_TRUE(server.available()) << server.startError();
    const std::string bucket = server.createBucket("byob");
    SettingsFixture f(config::VelmoraConfig{});
    app::DefaultDriveServices real;
    // Replaces the fixture's connection test with the real one, so that the results below come
    // from actual requests to the test server.
    f.services.connectionTest = [&real](const config::VelmoraConfig& c) { return real.testConnection(c); };
    f.settings->show();
    f.settings->toolbarTabClicked("Account");
    const auto& c = f.settings->controls();
    ASSERT_TRUE(c.endpointField->isVisible());
    EXPECT_EQ(c.secretField->echoMode(), QLineEdit::Password);

    // Fills the whole form, runs one test and returns the line shown. Filling all four fields each
    // time keeps a case independent of what the case before it left in the form.
    auto test = [&](const std::string& secret, const std::string& bucketName) {
        c.endpointField->setText(QString::fromStdString(server.endpoint()));
        c.accessKeyField->setText(QString::fromStdString(server.accessKeyId()));
        c.secretField->setText(QString::fromStdString(secret));
        c.bucketField->setText(QString::fromStdString(bucketName));
        bool tested = false;
        // Listens before the click, because a name refused by the form can be reported without any
        // request being made. That refusal has to emit connectionTested as well, or the wait would
        // run out.
        auto connection = QObject::connect(f.settings.get(), &SettingsWindowController::connectionTested,
                                           [&] { tested = true; });
        c.testConnectionButton->click();
        EXPECT_TRUE(waitUntil([&] { return tested; }, std::chrono::seconds(60)));
        // The slot writes to a local variable of this call. Left connected, it would run again on
        // the next test, when that variable no longer exists.
        QObject::disconnect(connection);
        return c.connectionResultLabel->text();
    };
    EXPECT_EQ(test(server.secretAccessKey(), bucket), QString::fromUtf8("\u2713 Connected: the bucket answered"));
    // Refusals in the words of the upload path, never the service's answer.
    EXPECT_EQ(test("not-the-secret", bucket),
              QString::fromUtf8("\u2717 The secret access key is wrong (SignatureDoesNotMatch): check it with velmora "
                                "config set secretAccessKey"));
    EXPECT_EQ(test(server.secretAccessKey(), "no-such-bucket-here"),
              QString::fromUtf8("\u2717 The bucket does not exist (NoSuchBucket): check its name with velmora config "
                                "set bucketName"));
    // A name config set would refuse is refused by the form before anything is asked.
    EXPECT_EQ(test(server.secretAccessKey(), "Bad_Name"),
              QString::fromUtf8("\u2717 Check the bucket name: a bucket name has only lowercase letters, digits, "
                                "hyphens and dots"));
    // A test saves nothing.
    EXPECT_TRUE(f.configStore.saves.empty());

    // Connect saves the bucket (the secret goes with the configuration's own save, to the secret
    // store) and starts the drive without an account.
    c.secretField->setText(QString::fromStdString(server.secretAccessKey()));
    // The last test left "Bad_Name" in this field, so the real bucket has to be put back before
    // connecting.
    c.bucketField->setText(QString::fromStdString(bucket));
    c.connectButton->click();
    ASSERT_TRUE(waitUntil([&] { return f.state->isMounted(); }));
    EXPECT_EQ(f.configStore.stored.bucketName, bucket);
    EXPECT_EQ(f.configStore.stored.customEndpoint, server.endpoint());
    EXPECT_TRUE(f.configStore.stored.userEmail.empty());
    EXPECT_TRUE(c.secretField->text().isEmpty());  // the secret never comes back on screen

    // An endpoint out of reach: the drive starts offline, and the form says so, not "Connected".
    c.endpointField->setText(QString::fromStdString("http://127.0.0.1:" + std::to_string(velmora::test::freeLoopbackPort())));
    // The secret field is empty at this point, as just checked, so the second Connect also shows
    // that the secret need not be typed again for a changed endpoint.
    c.connectButton->click();
    EXPECT_TRUE(waitUntil([&] { return c.connectionResultLabel->text().startsWith("The drive is running. Offline"); },
                          std::chrono::seconds(60)))
        << c.connectionResultLabel->text().toStdString();
}

// A desktop without a Secret Service, with the real configuration store: Connect never says the
// secret is stored. It offers to keep it for this session, or the line that gives it in the
// environment; after a restart the tray says why the drive is not set up.
TEST(SettingsWindow, ConnectWithoutASecretStoreSaysSoAndKeepsTheSecretOnlyWhenTold) {
    // Comes before the objects that look for a secret store, and is destroyed after them. The bus
    // runs but offers no Secret Service, so storing the secret fails in a controlled way.
    velmora::test::SecretServiceSession bus(velmora::test::SecretServiceSession::Kind::busOnly);
    ASSERT_TRUE(bus.started()) << bus.failure();
    // The secret may also come from this variable. If it were set on the test machine, the secret
    // would not be missing after the restart and the last part would fail for the wrong reason.
    ASSERT_EQ(std::getenv("VELMORA_SECRET_ACCESS_KEY"), nullptr);
    application();
    QtMainThread mainThread;
    CachingDriveServices services;
    velmora::test::FakeDriveMounter mounter;
    app::SystemConfigStore configStore;
    velmora::test::FakeDrivePathOpener opener;
    MemoryPreferenceStore preferences;
    ScriptedAlerts alerts;
    RecordingUrls urls;
    AppearanceManager appearance(preferences);
    auto state = std::make_unique<app::AppState>(
        app::AppState::Collaborators{mainThread, services, mounter, configStore, opener});
    SettingsWindowController settings(SettingsWindowController::Dependencies{
        *state,
        configStore,
        preferences,
        appearance,
        alerts,
        urls,
        LoginItem(velmora::test::makeTempDirectory("autostart") / "a.desktop", LoginItem::autostartEntryText()),
        {},
        nullptr});
    settings.show();
    settings.toolbarTabClicked("Account");
    const auto& c = settings.controls();
    const std::string secret = "the-secret-itself";
    // Run before each Connect, so that the second attempt does not depend on what the cancelled
    // one left in the fields.
    auto fill = [&] {
        c.endpointField->setText("acct");
        c.accessKeyField->setText("AKID");
        c.secretField->setText(QString::fromStdString(secret));
        c.bucketField->setText("photos");
    };

    // Cancel: nothing starts, nothing is said stored; the window names the environment line.
    fill();
    alerts.answers = {1};
    c.connectButton->click();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "The Secret Access Key Was Not Stored");
    EXPECT_EQ(alerts.shown[0].buttons, (QStringList{"Keep for This Session", "Cancel"}));
    EXPECT_TRUE(alerts.shown[0].informativeText.contains("VELMORA_SECRET_ACCESS_KEY=<your secret access key>"));
    const QString label = c.connectionResultLabel->text();
    EXPECT_TRUE(label.contains("not stored")) << label.toStdString();
    EXPECT_TRUE(label.contains("VELMORA_SECRET_ACCESS_KEY=")) << label.toStdString();
    // Checks the places where the window writes text about the secret. None may repeat the secret
    // itself or claim that the keyring has it.
    for (const QString& shown : {label, alerts.shown[0].informativeText, c.secretField->placeholderText()}) {
        EXPECT_FALSE(shown.contains(QString::fromStdString(secret))) << shown.toStdString();
        EXPECT_FALSE(shown.contains("Stored in your keyring")) << shown.toStdString();
    }
    EXPECT_FALSE(state->isStarting());
    EXPECT_FALSE(state->isMounted());
    // Cancel must not leave the secret in the live configuration either, or a later start could
    // use it although the user refused.
    EXPECT_TRUE(state->config().secretAccessKey.empty());

    // Keep for This Session: the drive runs on the secret held in memory, and says so.
    fill();
    alerts.answers = {0};
    c.connectButton->click();
    ASSERT_TRUE(waitUntil([&] { return state->isMounted(); }));
    ASSERT_TRUE(waitUntil([&] { return c.connectionResultLabel->text().contains("session only"); }));
    EXPECT_EQ(c.secretField->placeholderText(), "Kept for this session only");
    state->showStoredConfig(configStore.load());  // the menu reloads the stored configuration
    // Reloading the stored configuration must not wipe the secret that is kept for the session, or
    // merely opening the menu would cut off a running drive.
    EXPECT_EQ(state->config().secretAccessKey, secret);
    // The drive is stopped and the stop awaited before its AppState is replaced, so the restart
    // begins from a finished session.
    bool stopped = false;
    state->stopDrive([&] { stopped = true; });
    ASSERT_TRUE(waitUntil([&] { return stopped; }));

    // A restart: the bucket's settings are there, the secret is not, and the tray says why.
    state = std::make_unique<app::AppState>(
        app::AppState::Collaborators{mainThread, services, mounter, configStore, opener});
    EXPECT_EQ(state->config().bucketName, "photos");
    // The same configStore object is used again and the secret is still gone: what was kept for
    // the session ends with the old AppState and does not pass to the next one.
    EXPECT_TRUE(state->config().secretAccessKey.empty());
    StatusItemManager items({*state, configStore, urls, [] {}, [] {}});
    items.setup();
    QStringList texts;
    // Disabled entries that are not separators are the menu's information lines. The object name
    // is compared because it carries the full text.
    for (QAction* action : items.menu()->actions()) {
        if (!action->isSeparator() && !action->isEnabled()) texts << action->objectName();  // the whole line
    }
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_TRUE(texts[0].startsWith("Not set up: the keyring could not be read")) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains("VELMORA_SECRET_ACCESS_KEY")) << texts[0].toStdString();
    EXPECT_EQ(items.currentIcon().symbol, "externaldrive.badge.xmark");
    std::filesystem::remove(config::VelmoraConfig::configURL());  // the next test starts with nothing set up
}

// A passphrase the user sees: once, selectable, with the advice to write it down.
void expectPassphraseShown(const Alert& alert, const QString& title, const std::string& passphrase) {
    EXPECT_EQ(alert.message, title);
    // Compares the whole text, so that anything added to the passphrase, the blank line and the
    // advice makes the test fail.
    EXPECT_EQ(alert.informativeText,
              QString::fromStdString(passphrase) + "\n\n" + app::EncryptionTexts::kWriteItDown);
    EXPECT_TRUE(alert.selectableText);
}

bool savedStatusShown(const SettingsWindowController::Controls& c) {
    // isHidden tells whether the widget itself was hidden, while isVisible would also be false
    // when just a parent is not on screen. The icon and the label must appear together.
    return !c.recoveryStatusValueLabel->isHidden() && !c.recoveryStatusIcon->isHidden();
}

TEST(SettingsWindow, EncryptionSwitchMakesTheDefaultPassphraseShowsItOnceAndKeepsIt) {
    SettingsFixture f;
    f.settings->show();
    f.settings->toolbarTabClicked("Encryption");
    const auto& c = f.settings->controls();
    EXPECT_EQ(c.e2eeStatusValueLabel->text(), "Disabled");
    EXPECT_FALSE(savedStatusShown(c));
    // Switching on with no passphrase stored makes one without a question first: the single alert
    // is the one that shows the new passphrase.
    c.encryptionSwitch->click();
    ASSERT_FALSE(f.configStore.saves.empty());
    const std::string passphrase = f.configStore.stored.encryptionPassphrase;
    EXPECT_TRUE(f.configStore.stored.encryptionEnabled);
    EXPECT_EQ(passphrase.size(), 36u);
    // The store and the live configuration must hold the same passphrase. If they differed, files
    // written now could not be read with the key loaded at the next start.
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
    // Switching off keeps the passphrase, and switching on again reuses it. A new one here would
    // leave the files encrypted earlier without their key.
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
    // Cancel has to come before any save. The key may change only once the question has been
    // answered with the first button.
    EXPECT_TRUE(f.configStore.saves.empty());
    ASSERT_EQ(f.alerts.shown.size(), 1u);
    EXPECT_EQ(f.alerts.shown[0].message, app::EncryptionTexts::kMakeKeyQuestion);
    EXPECT_TRUE(f.alerts.shown[0].informativeText.contains("stay readable with the earlier key"));
    EXPECT_EQ(f.alerts.shown[0].buttons, (QStringList{"Make New Key", "Cancel"}));

    f.alerts.answers = {0};
    f.settings->controls().makeKeyButton->click();
    const std::string key = f.configStore.stored.encryptionPassphrase;
    EXPECT_TRUE(QString::fromStdString(key).startsWith("VLM-"));
    // A key made by this button is 22 characters with its prefix, unlike the 36 of the passphrase
    // that the switch makes, so the two lengths are not interchangeable.
    EXPECT_EQ(key.size(), 22u);
    // The replaced key moves to the list of earlier keys. Files encrypted with it depend on that
    // entry to stay readable.
    EXPECT_EQ(f.configStore.stored.previousEncryptionPassphrases, (std::vector<std::string>{"earlier-key"}));
    EXPECT_EQ(f.state->config().encryptionPassphrase, key);
    EXPECT_FALSE(f.configStore.stored.encryptionEnabled);  // encryption stays off
    // Three alerts in all: the cancelled question, the question asked again, and the new key at
    // index 2.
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
    // One alert from the cancelled attempt, then the question and the key. After Cancel the key
    // must not appear, which the count of 1 above establishes.
    ASSERT_EQ(f.alerts.shown.size(), 3u);
    expectPassphraseShown(f.alerts.shown[2], app::EncryptionTexts::kCurrentKeyTitle, "VLM-CURRENT");
    EXPECT_TRUE(f.configStore.saves.empty());

    // A second window without any passphrase. No answer is queued, and the question still leads on
    // to the refusal, which is therefore alert 1.
    SettingsFixture none;
    none.settings->show();
    none.settings->showKeyClicked();
    ASSERT_EQ(none.alerts.shown.size(), 2u);
    EXPECT_EQ(none.alerts.shown[1].message, app::EncryptionTexts::kShowKeyRefusedTitle);
    EXPECT_EQ(none.alerts.shown[1].informativeText, app::EncryptionTexts::kNoKey);
    // Text is selectable when there is a key to copy. A refusal holds none.
    EXPECT_FALSE(none.alerts.shown[1].selectableText);
}

// With the secret store unreadable no key may be made or replaced: the window says so in one
// line and shows the live state again.
TEST(SettingsWindow, ARefusedChangeSaysWhyAndTheSwitchShowsTheLiveState) {
    config::VelmoraConfig stored = completeConfig();
    // Marks the secrets as unreadable. An empty passphrase then does not prove that no key exists,
    // so making one could displace a key that is still in the keyring.
    stored.secretsUnavailable = true;
    SettingsFixture f(stored);
    bool started = false;
    f.state->startDrive([&] { started = true; });
    ASSERT_TRUE(waitUntil([&] { return started; }));
    f.settings->show();
    f.settings->toolbarTabClicked("Encryption");
    const auto& c = f.settings->controls();

    c.encryptionSwitch->click();
    // The click itself has already flipped the switch, so the refusal has to set it back.
    // Otherwise it would show encryption as on while files go up unencrypted.
    EXPECT_FALSE(c.encryptionSwitch->isChecked());
    EXPECT_EQ(c.e2eeStatusValueLabel->text(), "Disabled");
    ASSERT_EQ(f.alerts.shown.size(), 1u);
    EXPECT_EQ(f.alerts.shown[0].message, app::EncryptionTexts::kSwitchRefusedTitle);
    EXPECT_EQ(f.alerts.shown[0].informativeText, app::EncryptionTexts::kSwitchSecretsUnavailable);

    f.alerts.answers = {0};
    c.makeKeyButton->click();
    // One refusal from the switch, which asks no question, then the question and the refusal for
    // the new key.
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
    // A cancelled sign-out leaves the drive mounted and the address stored. Nothing may be stopped
    // before the question is answered.
    EXPECT_TRUE(f.state->isMounted());
    EXPECT_EQ(f.configStore.stored.userEmail, "ann+drive@example.org");

    // Two answers are needed: the first confirms the question, the second closes the "Signed Out"
    // message.
    f.alerts.answers = {0, 0};
    f.settings->signOutClicked();
    // Stopping the drive takes time, so the checks wait for the menu callback. Exactly 1 also
    // means that the cancelled attempt did not call it.
    ASSERT_TRUE(waitUntil([&] { return f.menuUpdates == 1; }));
    EXPECT_FALSE(f.state->isMounted());
    EXPECT_EQ(f.configStore.stored.userEmail, "");
    EXPECT_EQ(f.configStore.stored.bucketName, "");
    // The account id and the secret stay, while the address and the bucket name are blanked.
    // Clearing more here would throw away credentials that sign-out is meant to leave in place.
    EXPECT_EQ(f.configStore.stored.accountId, "acct");
    EXPECT_EQ(f.configStore.stored.secretAccessKey, "secret");
    EXPECT_FALSE(f.settings->window()->isVisible());
    EXPECT_EQ(f.alerts.shown.back().message, "Signed Out");
    EXPECT_EQ(f.alerts.shown.back().informativeText, "You have signed out of Velmora on this computer.");
    // Index 1 is the second question. Index 0 is the one that was cancelled, and the closing
    // message comes last.
    EXPECT_EQ(f.alerts.shown[1].message, "Sign Out of This Computer?");
    EXPECT_EQ(f.alerts.shown[1].style, Alert::Style::critical);
}

}  // namespace
}  // namespace velmora::ui
