/*
 * Checks the decisions behind the user interface without opening a window: status and tool tip
 * texts, preferences, recovery keys, account links, pairing messages, start at log-in and the
 * theme. Many tests walk a table whose rows pair an input with the expected result, and print the
 * input or a row name on failure. Some work on state shared by the whole process, namely the
 * settings file, the autostart folder and environment variables, and therefore rely on the
 * temporary home that the shared test main sets up.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <fstream>

#include "app/ActivityText.h"
#include "core/util/Paths.h"
#include "support/TestEnvironment.h"
#include "ui/AccountLinks.h"
#include "ui/LoginItem.h"
#include "ui/PairingMessages.h"
#include "ui/PreferenceStore.h"
#include "ui/RecoveryKeys.h"
#include "ui/StatusMenuModel.h"
#include "ui/ThemeChoice.h"

namespace velmora::ui {
namespace {

TEST(StatusMenuModel, SignedInNeedsANonBlankAddress) {
    struct Case {
        std::string email;
        bool signedIn;
    };
    for (const Case& c : {Case{"", false}, Case{"   ", false}, Case{" \t\n", false}, Case{"a@b.c", true},
                          Case{"  a@b.c \n", true}}) {
        EXPECT_EQ(StatusMenuModel::isSignedIn(c.email), c.signedIn) << "'" << c.email << "'";
    }
}

TEST(StatusMenuModel, DriveStateFollowsTheDriveNotTheAccount) {
    // Three set-ups feed the table: full credentials of one's own, an account address alone, and
    // nothing at all. They have to be declared before it because its rows hold references to them.
    config::VelmoraConfig ownBucket;
    ownBucket.accountId = "acct";
    ownBucket.accessKeyId = "key";
    ownBucket.secretAccessKey = "secret";
    ownBucket.bucketName = "bucket";
    config::VelmoraConfig accountOnly;
    accountOnly.userEmail = "ann@example.org";
    const config::VelmoraConfig nothing;
    struct Case {
        const config::VelmoraConfig& config;
        bool mounted, connecting;
        app::DriveState state;
    };
    // A mounted volume outweighs everything else: it gives `running` while connecting is also
    // true, and even with no configuration. Next comes `connecting`. Only when both flags are
    // false does the configuration decide, and then an account address alone is enough for
    // `stopped` instead of `notSetUp`.
    const Case cases[] = {
        {nothing, false, false, app::DriveState::notSetUp},
        {ownBucket, false, false, app::DriveState::stopped},
        {accountOnly, false, false, app::DriveState::stopped},  // its bucket comes at the start
        {ownBucket, false, true, app::DriveState::connecting},
        {ownBucket, true, true, app::DriveState::running},
        {nothing, true, false, app::DriveState::running},  // a volume of an earlier run
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusMenuModel::driveState(c.config, c.mounted, c.connecting), c.state)
            << c.config.bucketName << c.config.userEmail << c.mounted << c.connecting;
    }
    EXPECT_EQ(StatusMenuModel::serviceDriveState(true, true), app::DriveState::serviceRunning);
    EXPECT_EQ(StatusMenuModel::serviceDriveState(true, false), app::DriveState::serviceStopped);
    EXPECT_EQ(StatusMenuModel::serviceDriveState(false, false), app::DriveState::serviceStopped);
}

// Account items only for an account, or for nobody set up (the log-in is the way in then).
TEST(StatusMenuModel, ABucketOfOnesOwnIsNeitherSignedInNorSignedOut) {
    config::VelmoraConfig ownBucket;
    ownBucket.bucketName = "bucket";
    // With both a bucket and an address, the address decides and the state is signedIn.
    config::VelmoraConfig both = ownBucket;
    both.userEmail = "ann@example.org";
    EXPECT_EQ(StatusMenuModel::accountState(config::VelmoraConfig{}), app::AccountState::signedOut);
    EXPECT_EQ(StatusMenuModel::accountState(ownBucket), app::AccountState::ownBucket);
    EXPECT_EQ(StatusMenuModel::accountState(both), app::AccountState::signedIn);
}

TEST(StatusMenuModel, ToolTipHasTheSummaryAndWhatTheReportAddsToIt) {
    app::DriveSummary connected;
    connected.phase = app::DrivePhase::connected;
    connected.statusMessage = "Connected to photos";
    // Without a report the tool tip has three lines: the program name, the headline and the state
    // of the saves.
    EXPECT_EQ(StatusMenuModel::toolTip(connected), "Velmora\nConnected to photos\nAll changes saved to the bucket");
    drive::DriveReport report;
    report.offline = true;
    report.waitingForOtherBuckets = {{"photos-old", 3}};
    // Of these two copies only the last one in the list appears in the expected text.
    report.conflictCopies = {"a (conflicted copy 2026-12-15 101500 host).txt", "b (conflicted copy 2026-12-15 101600 host).txt"};
    // The summary needs the list as well: its third line, "3 saves wait for another bucket", comes
    // from here, while the line that names photos-old comes from the report.
    connected.otherBuckets = report.waitingForOtherBuckets;
    EXPECT_EQ(StatusMenuModel::toolTip(connected, report),
              "Velmora\nConnected to photos\nNothing waits for this bucket; 3 saves wait for another bucket\n"
              "Offline: the bucket cannot be reached\n3 saves waiting for bucket photos-old\n"
              "Conflict copy: b (conflicted copy 2026-12-15 101600 host).txt");
    // Offline in the headline is not said twice.
    app::DriveSummary offline;
    // This summary has no otherBuckets, so its third line says that all changes are saved,
    // although the report still adds the line for photos-old.
    offline.phase = app::DrivePhase::offline;
    EXPECT_EQ(StatusMenuModel::toolTip(offline, report),
              "Velmora\nOffline: the bucket cannot be reached\nAll changes saved to the bucket\n"
              "3 saves waiting for bucket photos-old\nConflict copy: b (conflicted copy 2026-12-15 101600 host).txt");

    // The counts are chosen to show both word forms: 2 gives "files cannot be opened", 1 gives
    // "file is stored" and "save the bucket refused".
    drive::DriveReport keys;
    keys.filesWithoutKey = 2;
    keys.filesNotEncrypted = 1;
    keys.couldNotUpload = 1;
    keys.couldNotUploadFolder = "/state/could not upload";
    // The progress has to be given a value before its members are set through ->, as a report
    // starts without one.
    keys.reencryption = drive::ReencryptionProgress{};
    keys.reencryption->running = true;
    keys.reencryption->total = 3000;
    keys.reencryption->examined = 120;
    keys.reencryption->rewritten = 80;
    app::DriveSummary plain;
    // No statusMessage is set here, so the headline falls back to "Connected".
    plain.phase = app::DrivePhase::connected;
    EXPECT_EQ(StatusMenuModel::toolTip(plain, keys),
              "Velmora\nConnected\nAll changes saved to the bucket\n"
              "Encrypting existing files: 120 of 3000 examined, 80 rewritten\n"
              "2 files cannot be opened: wrong key\n1 file is stored unencrypted and waits for encryption\n"
              "1 save the bucket refused, kept in /state/could not upload");
}

TEST(Preferences, DefaultsWhenNothingIsStored) {
    // An empty store in memory keeps this test independent of what other tests write to the
    // settings file.
    MemoryPreferenceStore store;
    Preferences preferences(store);
    EXPECT_EQ(preferences.themeMode(), "System");
    EXPECT_EQ(preferences.uploadSpeed(), "As fast as possible");
    EXPECT_EQ(preferences.driveIcon(), "Automatic");
    EXPECT_EQ(preferences.spaceLimit(), "Automatic");
    EXPECT_TRUE(preferences.autoUpdate());
    EXPECT_TRUE(preferences.sendReports());
}

TEST(Preferences, SwitchesReadOnlyRealBooleansOrExactTexts) {
    struct Case {
        QVariant stored;
        bool expected;
    };
    // Only the boolean false and the exact text "false" switch a preference off. Everything else
    // that is no boolean, such as "no", "False", "0", the number 0 or " false" with its blank,
    // falls back to the default, which is true.
    const Case cases[] = {
        {QVariant(false), false}, {QVariant(true), true},       {QVariant("false"), false}, {QVariant("true"), true},
        {QVariant("no"), true},   {QVariant("False"), true},    {QVariant("0"), true},      {QVariant(0), true},
        {QVariant(""), true},     {QVariant(" false"), true},
    };
    for (const Case& c : cases) {
        // A new store for each row, so that no value is left over from the row before. Both
        // switches get the same value, since they follow the same rule.
        MemoryPreferenceStore store;
        store.setValue(Preferences::kAutoUpdate, c.stored);
        store.setValue(Preferences::kSendReports, c.stored);
        Preferences preferences(store);
        EXPECT_EQ(preferences.autoUpdate(), c.expected) << c.stored.toString().toStdString();
        EXPECT_EQ(preferences.sendReports(), c.expected) << c.stored.toString().toStdString();
    }
}

TEST(Preferences, SettingsFileKeepsTextsAndBooleansUnderTheirKeys) {
    {
        // The inner block destroys this store before the file is opened, so what follows looks at
        // what reached the disk and not at values still held in memory.
        SettingsPreferenceStore store;
        Preferences preferences(store);
        preferences.setText(Preferences::kSpaceLimit, "Custom...");
        preferences.setText(Preferences::kThemeMode, "Dark");
        preferences.setBoolean(Preferences::kAutoUpdate, false);
        preferences.setBoolean(Preferences::kSendReports, true);
    }
    const auto file = paths::configDirectory() / "Velmora.conf";
    // Has to stop the test here, as without the file the text searches below would only repeat the
    // same failure.
    ASSERT_TRUE(std::filesystem::exists(file));
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The raw text is searched to pin the key names and the spelling of values. A renamed key
    // would still pass a write and read through the same class, but settings stored earlier would
    // no longer be found.
    EXPECT_NE(content.find("velmora_space_limit=Custom..."), std::string::npos) << content;
    EXPECT_NE(content.find("velmora_auto_update=false"), std::string::npos) << content;

    // A second store object, so the values below have to come out of the file.
    SettingsPreferenceStore reread;
    Preferences preferences(reread);
    EXPECT_EQ(preferences.spaceLimit(), "Custom...");
    EXPECT_EQ(preferences.themeMode(), "Dark");
    EXPECT_FALSE(preferences.autoUpdate());
    EXPECT_TRUE(preferences.sendReports());

    // A value that is no boolean counts as absent.
    reread.setValue(Preferences::kAutoUpdate, "no");
    // "no" has replaced the stored false, and the result is the default true. The value false from
    // before does not come back.
    EXPECT_TRUE(Preferences(reread).autoUpdate());
}

TEST(RecoveryKeys, RecoveryKeyForm) {
    // The length of 22 is made up of 4 for "VLM-", 8 digits, a dash, 4 digits, a dash and 4
    // digits. The fixed 4 that opens the last group is the version digit of a random UUID.
    const QRegularExpression form("^VLM-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}$");
    // Each key is random, so several are drawn: a slip that shows only for some values, such as a
    // lost leading zero, could get past a single try.
    for (int i = 0; i < 20; ++i) {
        const QString key = RecoveryKeys::recoveryKey();
        EXPECT_EQ(key.size(), 22);
        EXPECT_TRUE(form.match(key).hasMatch()) << key.toStdString();
        EXPECT_EQ(key[12], '-');  // positions 13 and 18 counting from 1
        EXPECT_EQ(key[17], '-');
        EXPECT_EQ(key[18], '4');
    }
    // A given UUID makes the result exact: the first three groups in upper case, the last two left
    // out.
    EXPECT_EQ(RecoveryKeys::recoveryKey(QUuid("{6ba7b810-9dad-41d1-80b4-00c04fd430c8}")), "VLM-6BA7B810-9DAD-41D1");
    // Two fresh keys share 15 random hexadecimal digits' worth of room, 60 bits, so equal ones
    // would point to a fixed value and not to chance.
    EXPECT_NE(RecoveryKeys::recoveryKey(), RecoveryKeys::recoveryKey());
}

TEST(RecoveryKeys, DefaultPassphraseIsTheWholeUpperCaseUuid) {
    // All five groups are kept here, without the prefix: 32 digits and 4 dashes make the 36
    // characters checked below.
    const QRegularExpression form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}$");
    const QString passphrase = RecoveryKeys::defaultPassphrase();
    EXPECT_EQ(passphrase.size(), 36);
    EXPECT_TRUE(form.match(passphrase).hasMatch()) << passphrase.toStdString();
    EXPECT_EQ(RecoveryKeys::defaultPassphrase(QUuid("{6ba7b810-9dad-41d1-80b4-00c04fd430c8}")),
              "6BA7B810-9DAD-41D1-80B4-00C04FD430C8");
}

TEST(AccountLinks, DashboardAndPendingUrlsEncodeTheAddress) {
    struct Case {
        QString email;
        QString dashboard;
        QString pending;
    };
    const QString site = "https://velmora.example";
    const QString functions = "https://fn.example/functions";
    // Without an address the email parameter is left out altogether. "+" and "@" stay as they are
    // and a blank becomes %20, also at the ends, so the address is not trimmed. In the last row
    // the o with two dots becomes its two UTF-8 bytes %C3%B6, and "#1%" becomes %231%25, which
    // reads as %23, 1, %25.
    const Case cases[] = {
        {"", site + "/dashboard", functions + "/device-pairing?action=pending"},
        {"ann+drive@mail.com", site + "/dashboard?email=ann+drive@mail.com",
         functions + "/device-pairing?action=pending&email=ann+drive@mail.com"},
        {"ann smith@mail.com", site + "/dashboard?email=ann%20smith@mail.com",
         functions + "/device-pairing?action=pending&email=ann%20smith@mail.com"},
        {" a@b.c ", site + "/dashboard?email=%20a@b.c%20", functions + "/device-pairing?action=pending&email=%20a@b.c%20"},
        {QString::fromUtf8("j\u00f6rg#1%@x.de"), site + "/dashboard?email=j%C3%B6rg%231%25@x.de",
         functions + "/device-pairing?action=pending&email=j%C3%B6rg%231%25@x.de"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AccountLinks::dashboardUrl(site, c.email), c.dashboard);
        EXPECT_EQ(AccountLinks::pendingRequestsUrl(functions, c.email), c.pending);
    }
    // Unlike dashboardUrl(), accountUrl() keeps the parameter when the address is empty.
    EXPECT_EQ(AccountLinks::accountUrl(site, ""), site + "/dashboard?email=");
    EXPECT_EQ(AccountLinks::respondUrl(functions), functions + "/device-pairing?action=respond");
    // The two texts mark the border between characters that pass unchanged and characters that are
    // encoded. Moving one across it changes the links built from addresses.
    EXPECT_EQ(AccountLinks::encodeQueryValue("!$&'()*+,-./:;=?@_~AZaz09"), "!$&'()*+,-./:;=?@_~AZaz09");
    EXPECT_EQ(AccountLinks::encodeQueryValue("\"<>[]{}|\\^`"), "%22%3C%3E%5B%5D%7B%7D%7C%5C%5E%60");
}

TEST(AccountLinks, BuildSettingsGiveTheBaseUrls) {
    ::setenv("VELMORA_WEBSITE_URL", "https://site.test/", 1);
    ::setenv("VELMORA_ACCOUNT_FUNCTIONS_URL", "https://fn.test", 1);
    // The base address was set with a slash at its end, and the link must still hold only one
    // before "dashboard". The variables apply to the whole process, which is why they are unset
    // again further down.
    EXPECT_EQ(AccountLinks::dashboardUrl("a@b.c"), "https://site.test/dashboard?email=a@b.c");
    EXPECT_EQ(AccountLinks::loginUrl(), "https://site.test/");
    EXPECT_EQ(AccountLinks::pendingRequestsUrl(""), "https://fn.test/device-pairing?action=pending");
    EXPECT_TRUE(AccountLinks::feedbackUrl().startsWith("mailto:"));
    EXPECT_TRUE(AccountLinks::feedbackUrl().endsWith("?subject=Velmora%20Feedback"));
    ::unsetenv("VELMORA_WEBSITE_URL");
    ::unsetenv("VELMORA_ACCOUNT_FUNCTIONS_URL");
    EXPECT_TRUE(AccountLinks::validUrl("https://site.test/dashboard?email=a+b@c.d").has_value());
    // A path without scheme and host is not accepted as a link.
    EXPECT_FALSE(AccountLinks::validUrl("/dashboard").has_value());
}

TEST(PairingMessages, ReadsTheFirstPendingRequest) {
    struct Case {
        const char* name;
        QByteArray body;
        std::optional<PairingRequest> expected;
    };
    // The address the question was asked for. It stands in when the answer names none.
    const QString queried = "me@home.org";
    // The rows up to "element not object" must yield nothing: id and code both have to be texts,
    // and one bad element spoils the list even when the first is usable. From "complete" on, the
    // first request wins and unknown members are ignored. Device info that is missing, empty or no
    // text becomes "Chrome on Mac". An email that is missing or no text becomes the queried
    // address, whereas an empty text is kept.
    const Case cases[] = {
        {"empty list", R"({"requests": []})", std::nullopt},
        {"numeric id", R"({"requests": [{"id": 7, "code": "123 456"}]})", std::nullopt},
        {"numeric code", R"({"requests": [{"id": "r1", "code": 123456}]})", std::nullopt},
        {"not json", "<html>", std::nullopt},
        {"array body", "[]", std::nullopt},
        {"no requests", R"({"pending": []})", std::nullopt},
        {"requests not array", R"({"requests": {"id": "r1"}})", std::nullopt},
        {"element not object", R"({"requests": [{"id": "r1", "code": "1"}, 5]})", std::nullopt},
        {"complete", R"({"requests": [{"id": "r1", "code": "482 913", "device_info": "Firefox on Linux",
                         "user_email": "ann@x.org", "extra": 1}, {"id": "r2", "code": "000 000"}]})",
         PairingRequest{"r1", "482 913", "Firefox on Linux", "ann@x.org"}},
        {"missing device info", R"({"requests": [{"id": "r1", "code": "1", "user_email": "ann@x.org"}]})",
         PairingRequest{"r1", "1", "Chrome on Mac", "ann@x.org"}},
        {"empty device info", R"({"requests": [{"id": "r1", "code": "1", "device_info": ""}]})",
         PairingRequest{"r1", "1", "Chrome on Mac", queried}},
        {"device info not text", R"({"requests": [{"id": "r1", "code": "1", "device_info": 3}]})",
         PairingRequest{"r1", "1", "Chrome on Mac", queried}},
        {"missing email", R"({"requests": [{"id": "r1", "code": "1", "device_info": "Phone"}]})",
         PairingRequest{"r1", "1", "Phone", queried}},
        {"email not text", R"({"requests": [{"id": "r1", "code": "1", "user_email": null}]})",
         PairingRequest{"r1", "1", "Chrome on Mac", queried}},
        {"empty email kept", R"({"requests": [{"id": "r1", "code": "1", "user_email": ""}]})",
         PairingRequest{"r1", "1", "Chrome on Mac", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PairingMessages::firstPendingRequest(c.body, queried), c.expected) << c.name;
    }
}

TEST(PairingMessages, AnswerBodiesHaveExactlyTheirMembers) {
    // Bodies are compared byte for byte, so spacing and the alphabetical order of the members
    // count too.
    EXPECT_EQ(PairingMessages::denyBody("r1"), R"({"id":"r1","status":"rejected"})");
    // An empty key and an empty list are still sent as "" and [], not left out.
    EXPECT_EQ(PairingMessages::allowBody("r1", "", {}),
              R"({"encryptionKey":"","id":"r1","previousEncryptionKeys":[],"status":"approved"})");
    EXPECT_EQ(PairingMessages::allowBody("r\"1", "p\u00e4ss", {"oldest", "old\"er"}),
              QByteArray(R"({"encryptionKey":"p)") + QString::fromUtf8("\u00e4").toUtf8() +
                  R"(ss","id":"r\"1","previousEncryptionKeys":["oldest","old\"er"],"status":"approved"})");
}

TEST(LoginItem, LaunchAgentTextIsTheFixedPropertyList) {
    const QByteArray text = LoginItem::launchAgentText();
    // The size guards the text as a whole, so any edit to the property list has to change this
    // number too. The searches below then show which part is affected.
    EXPECT_EQ(text.size(), 453);
    EXPECT_FALSE(text.endsWith('\n'));
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
    EXPECT_TRUE(text.contains("    <string>com.velmora.drive</string>\n"));
    EXPECT_TRUE(text.contains("        <string>/Applications/Velmora.app/Contents/MacOS/Velmora</string>\n"));
    EXPECT_TRUE(text.contains("<key>RunAtLoad</key>\n    <true/>"));
    EXPECT_TRUE(text.contains("<key>KeepAlive</key>\n    <false/>"));
}

TEST(LoginItem, AutostartEntryStartsVelmoraAndIsSwitchedByItsFile) {
    const QByteArray text = LoginItem::autostartEntryText();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    // The line breaks on both sides make sure that the entire line matches. Without the first one,
    // a line such as "TryExec=velmora" would pass as well.
    EXPECT_TRUE(text.contains("\nExec=velmora\n"));
    EXPECT_TRUE(text.contains("\nType=Application\n"));

    LoginItem item = LoginItem::forThisPlatform();
    // The entry lies in autostart/ beside Velmora's own configuration folder, not inside it.
    EXPECT_EQ(item.file(), paths::configDirectory().parent_path() / "autostart" / "com.velmora.drive.desktop");
    // Deletes the entire autostart folder, so this test belongs under the shared test main, which
    // points XDG_CONFIG_HOME at a temporary place. It also makes setEnabled(true) start without a
    // folder.
    std::filesystem::remove_all(item.file().parent_path());
    EXPECT_FALSE(item.isEnabled());
    item.setEnabled(true);  // creates the missing folder
    // An ASSERT because the file is opened and read next.
    ASSERT_TRUE(item.isEnabled());
    QFile file(QString::fromStdString(item.file().string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), text);
    item.setEnabled(false);
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(std::filesystem::is_directory(item.file().parent_path()));  // the folder stays
    item.setEnabled(false);                                                 // already gone: no harm
    EXPECT_FALSE(item.isEnabled());
}

TEST(ThemeChoice, OnlyExactLightAndDarkForceATheme) {
    struct Case {
        std::optional<QString> stored;
        ThemeMode mode;
    };
    // The match is exact: "dark" and "DARK" mean `system`, just like an absent or an empty value.
    const Case cases[] = {{std::nullopt, ThemeMode::system}, {QString("System"), ThemeMode::system},
                          {QString("Light"), ThemeMode::light}, {QString("Dark"), ThemeMode::dark},
                          {QString("dark"), ThemeMode::system}, {QString("DARK"), ThemeMode::system},
                          {QString(""), ThemeMode::system}};
    for (const Case& c : cases) EXPECT_EQ(ThemeChoice::modeFor(c.stored), c.mode) << c.stored.value_or("<none>").toStdString();

    // The second argument says whether the desktop is dark. It decides in `system` mode only; the
    // forced modes are each tested against a desktop of the opposite kind.
    EXPECT_TRUE(ThemeChoice::isDark(ThemeMode::dark, false));
    EXPECT_FALSE(ThemeChoice::isDark(ThemeMode::light, true));
    EXPECT_TRUE(ThemeChoice::isDark(ThemeMode::system, true));
    EXPECT_FALSE(ThemeChoice::isDark(ThemeMode::system, false));
}

TEST(ThemeChoice, DesktopSchemeFromPortalThenPalette) {
    // In the portal's color-scheme setting 1 prefers dark, 2 prefers light and 0 states no
    // preference. The two numbers after it describe the palette: a low first and a high second
    // value, as in 30 and 220, make it dark. With 0, or with no answer from the portal, the
    // palette decides.
    EXPECT_TRUE(ThemeChoice::desktopIsDark(1u, 255, 0));   // portal says dark over a light palette
    EXPECT_FALSE(ThemeChoice::desktopIsDark(2u, 20, 230));  // portal says light over a dark palette
    EXPECT_TRUE(ThemeChoice::desktopIsDark(0u, 30, 220));   // no preference: the palette decides
    EXPECT_FALSE(ThemeChoice::desktopIsDark(std::nullopt, 240, 10));
}

}  // namespace
}  // namespace velmora::ui
