/*
 * Drives the tray menu and the device-pairing window with fake services and checks what the user
 * would see. A fixture builds the controller on top of DriveFixture and records its callbacks in
 * counters and lists. A test then sets what a fake will answer, triggers a menu action or clicks a
 * button, and runs the event loop through waitUntil until the effect shows. The answer has to be
 * set before the action that uses it. Checks placed straight after a wait, with no further wait,
 * also test the order in which things happen.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "UiTestSupport.h"
#include "support/FakeAccountService.h"
#include "ui/DevicePairingWindowController.h"
#include "ui/StatusItemManager.h"
#include "app/ActivityText.h"
#include "support/FakeProcessRunner.h"

namespace velmora::ui {
namespace {

using namespace velmora::ui::test;
using velmora::test::FakeAccountService;

// Flattens the menu in display order with "---" for separators, so one list comparison covers
// order, grouping and rows that must be absent. Enabled state and tooltips are not part of it and
// need their own checks.
QStringList menuTitles(QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions()) out << (action->isSeparator() ? QString("---") : action->text());
    return out;
}

// The dependency callbacks write into the counters and notices here through a captured this. items
// is declared last and so destroyed first, while those members and the DriveFixture base with the
// drive state still exist; keep it last.
struct StatusFixture : DriveFixture {
    int settingsShown = 0;
    int terminated = 0;
    std::vector<app::Notice> notices;
    std::unique_ptr<StatusItemManager> items;
    // adjust gets the fixture as a parameter because the test's own variable is still under
    // construction when it runs, so a lambda must not use that variable to reach members such as
    // opener.
    explicit StatusFixture(config::VelmoraConfig stored = completeConfig(),
                           std::function<void(StatusItemManager::Dependencies&, StatusFixture&)> adjust = {})
        : DriveFixture(std::move(stored)) {
        StatusItemManager::Dependencies dependencies{
            *state, configStore, urls, [this] { ++settingsShown; }, [this] { ++terminated; },
            [this](const app::Notice& notice) { notices.push_back(notice); }};
        // Questions go to the fixture's alerts: a test scripts the reply through answers and reads
        // the question from shown.
        dependencies.alerts = &alerts;
        // Last chance to change the dependencies, since the next statement moves them into the
        // manager.
        if (adjust) adjust(dependencies, *this);
        items = std::make_unique<StatusItemManager>(std::move(dependencies));
        // Tests read the menu and icon directly after construction, so setup() has to fill both
        // without the event loop running.
        items->setup();
    }
};

TEST(StatusItem, MenuAndIconFollowTheDriveWithOrWithoutAnAccount) {
    // A bucket of one's own and nobody signed in: no account items.
    StatusFixture f(completeConfig("   "));
    // The address of three spaces counts as no address: there is no "Your Account" or "Send
    // Feedback", and the first row reads "Open Velmora" where a signed-in user gets "Open in
    // Files".
    EXPECT_EQ(menuTitles(f.items->menu()),
              (QStringList{"Open Velmora", "Start", "Not connected", "All changes saved to the bucket", "---",
                           "Recently Deleted...", "Settings...", "Quit Velmora"}));
    EXPECT_EQ(f.items->currentIcon().symbol, "externaldrive");
    EXPECT_FALSE(f.items->menu()->actions()[2]->isEnabled());  // the state line does nothing

    // Open while not mounted: start, then open the volume; the drive shows as connected.
    f.items->trigger(MenuAction::openDrive);
    // Waits for the opener and not for the mount. Opening comes last, so once it is recorded the
    // mounted state can be checked without another wait.
    ASSERT_TRUE(waitUntil([&] { return !f.opener.opened.empty(); }));
    EXPECT_TRUE(f.state->isMounted());
    EXPECT_EQ(f.items->currentIcon().symbol, "externaldrive.badge.checkmark");
    EXPECT_EQ(f.items->toolTip(), "Velmora\nConnected to bucket\nAll changes saved to the bucket");

    // Uploads in flight: the announcement of the change shows them at once, in icon, tooltip and
    // menu alike.
    app::PendingUploads pending;
    // Two files are pending but only one is listed in uploading, so the menu is expected to show
    // the activity line and a single upload row under it.
    pending.count = 2;
    pending.bytes = 3'000'000;
    pending.bytesDone = 1'000'000;
    pending.uploading = {{"docs/report.pdf", 1'000'000, 2'000'000}};
    f.services.fake.setPendingUploads(pending);
    // The expected texts come from the same functions in app, so this test pins where the lines
    // appear and not how they are worded.
    const QString activity = QString::fromStdString(app::activityLine(pending));
    const QString upload = QString::fromStdString(app::uploadingLines(pending)[0]);
    // Only the tooltip is waited for. The icon and menu are checked straight after it, so all
    // three have to change in the same update.
    ASSERT_TRUE(waitUntil([&] { return f.items->toolTip() == "Velmora\nConnected to bucket\n" + activity; }));
    EXPECT_EQ(f.items->currentIcon().symbol, "externaldrive.badge.arrow.up");
    EXPECT_EQ(menuTitles(f.items->menu()), (QStringList{"Open Velmora", "Connected to bucket", activity, upload, "---",
                                                        "Recently Deleted...", "Settings...", "Quit Velmora"}));

    // Signed in elsewhere: the next opening of the menu shows it.
    f.configStore.stored.userEmail = "ann+x@example.org";
    // The store was changed directly and nothing announced it, so menuWillOpen has to read the
    // configuration again for the account rows to appear.
    f.items->menuWillOpen();
    EXPECT_EQ(menuTitles(f.items->menu()),
              (QStringList{"Open in Files", "Connected to bucket", activity, upload, "---", "Your Account",
                           "Send Feedback", "---", "Recently Deleted...", "Settings...", "Quit Velmora"}));
    for (QAction* action : f.items->menu()->actions()) EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();

    f.items->trigger(MenuAction::account);
    ASSERT_EQ(f.urls.opened.size(), 1u);
    EXPECT_TRUE(f.urls.opened[0].toString(QUrl::FullyEncoded).endsWith("/dashboard?email=ann+x@example.org"));
    f.items->trigger(MenuAction::settings);
    EXPECT_EQ(f.settingsShown, 1);

    // Quit with saves not uploaded asks first: "Keep Running" keeps the drive, "Quit Anyway"
    // stops it before the application is asked to end.
    f.alerts.answers = {1};
    // The scripted answer is an index into the buttons: 1 picks "Keep Running", and 0 further down
    // picks "Quit Anyway".
    f.items->trigger(MenuAction::quit);
    ASSERT_EQ(f.alerts.shown.size(), 1u);
    EXPECT_EQ(f.alerts.shown[0].informativeText, QString::fromStdString(*app::quitQuestion(pending)));
    EXPECT_EQ(f.alerts.shown[0].buttons, (QStringList{"Quit Anyway", "Keep Running"}));
    // Gives a queued termination the chance to run; without it the count of 0 below could pass
    // merely because no event had been handled.
    QCoreApplication::processEvents();
    EXPECT_EQ(f.terminated, 0);
    EXPECT_TRUE(f.state->isMounted());
    f.alerts.answers = {0};
    f.items->trigger(MenuAction::quit);
    ASSERT_TRUE(waitUntil([&] { return f.terminated == 1; }));
    // Read as soon as terminated reaches 1, so a drive still being stopped at that moment would
    // fail here.
    EXPECT_FALSE(f.state->isMounted());
    EXPECT_FALSE(f.state->isServerRunning());
}

// A stopped drive (`velmora unmount`, or a start that failed) is started again from the menu;
// "Open Velmora" that cannot open the drive says why.
TEST(StatusItem, StartBringsAStoppedDriveBackAndOpenSaysWhyItCannotOpen) {
    StatusFixture f(completeConfig(""));
    f.services.fake.setConnectionOutcome(app::ConnectionTestResult{false, "The bucket does not exist"});
    f.items->trigger(MenuAction::openDrive);
    ASSERT_TRUE(waitUntil([&] { return !f.alerts.shown.empty(); }));
    EXPECT_TRUE(f.opener.opened.empty());
    EXPECT_EQ(f.alerts.shown[0].informativeText, "Not connected: The bucket does not exist");
    EXPECT_EQ(menuTitles(f.items->menu()).mid(0, 3),
              (QStringList{"Open Velmora", "Start", "Not connected: The bucket does not exist"}));

    // A reason too long for a menu row is cut there and kept whole in the row's tooltip.
    const std::string longWhy(300, 'x');
    f.services.fake.setConnectionOutcome(app::ConnectionTestResult{false, longWhy});
    bool failed = false;
    // The callback carries no result. It runs here although the connection test fails, so it means
    // that the attempt has ended, not that the drive is up.
    f.state->startDrive([&] { failed = true; });
    ASSERT_TRUE(waitUntil([&] { return failed; }));
    QAction* reason = f.items->menu()->actions()[2];
    // The tooltip must hold all 315 characters: 15 for "Not connected: " and 300 for the reason.
    EXPECT_EQ(reason->toolTip().toStdString(), "Not connected: " + longWhy);
    // U+2026 is the ellipsis. Where the text is cut depends on the menu's font, so only its ending
    // and its measured width are checked, not an exact string.
    EXPECT_TRUE(reason->text().endsWith(QChar(0x2026))) << reason->text().toStdString();
    EXPECT_LE(f.items->menu()->fontMetrics().horizontalAdvance(reason->text()), StatusItemManager::kTextWidth);

    f.services.fake.setConnectionOutcome(app::ConnectionTestResult{true, ""});
    f.items->trigger(MenuAction::startDrive);
    ASSERT_TRUE(waitUntil([&] { return f.state->isMounted(); }));
    // The icon has its own wait, so the test does not rely on it changing at the same moment as
    // isMounted.
    ASSERT_TRUE(waitUntil([&] { return f.items->currentIcon().symbol == "externaldrive.badge.checkmark"; }));
    EXPECT_FALSE(menuTitles(f.items->menu()).contains("Start"));
    // Quit with nothing pending asks nothing.
    f.items->trigger(MenuAction::quit);
    ASSERT_TRUE(waitUntil([&] { return f.terminated == 1; }));
    // The one alert is from the failed open at the top; neither the later failed start nor this
    // quit added another.
    EXPECT_EQ(f.alerts.shown.size(), 1u);
}

TEST(StatusItem, NothingSetUpOffersLogInAndSettingsOnly) {
    StatusFixture f(config::VelmoraConfig{});
    EXPECT_EQ(menuTitles(f.items->menu()),
              (QStringList{"Not set up: log in or bring your own bucket in Settings", "---", "Log In...", "---",
                           "Settings...", "Quit Velmora"}));
    EXPECT_EQ(f.items->currentIcon().symbol, "externaldrive.badge.xmark");
}

// Another instance (the user service) runs the drive: it is shown from its status, started and
// stopped through systemctl, and no second drive starts here.
TEST(StatusItem, AServiceDriveIsShownFromItsStatusAndStartedOrStoppedThroughSystemctl) {
    // serviceDrive, runner and userService are declared before the fixture because the manager
    // reaches them by reference or pointer; this way they outlive it.
    std::optional<app::DriveStatus> serviceDrive = app::DriveStatus{};
    serviceDrive->isMounted = true;
    serviceDrive->port = 9876;
    serviceDrive->statusMessage = "Connected to bucket";
    serviceDrive->mountPath = "/home/ann/.velmora/mnt";
    serviceDrive->pendingUploads.count = 1;
    serviceDrive->pendingUploads.bytes = 10;
    serviceDrive->report.filesWithoutKey = 2;
    velmora::test::FakeProcessRunner runner;
    app::UserService userService(runner);
    StatusFixture f(completeConfig(""), [&](StatusItemManager::Dependencies& d, StatusFixture& self) {
        // Returns the variable's present value at each call, so changing or resetting serviceDrive
        // later in the test changes what the manager sees.
        d.serviceStatus = [&] { return serviceDrive; };
        d.service = &userService;
        d.opener = &self.opener;
    });
    // The drive is mounted and has one upload pending: the upload arrow wins over the connected
    // checkmark.
    EXPECT_EQ(f.items->currentIcon().symbol, "externaldrive.badge.arrow.up");
    const QString activity = QString::fromStdString(app::activityLine(serviceDrive->pendingUploads));
    EXPECT_EQ(menuTitles(f.items->menu()), (QStringList{"Open Velmora", "Connected to bucket", activity, "---",
                                                        "Stop the Service", "Recently Deleted...", "Settings...", "Quit Velmora"}));
    f.items->trigger(MenuAction::openDrive);
    // No wait is needed: the service's drive is already mounted, so its reported mountPath is
    // opened at once and nothing is started first.
    ASSERT_EQ(f.opener.opened.size(), 1u);
    EXPECT_EQ(f.opener.opened[0], "/home/ann/.velmora/mnt");

    // The service's report reaches the notifications at the status refresh.
    ASSERT_TRUE(waitUntil([&] { return !f.notices.empty(); }));
    EXPECT_EQ(f.notices[0].summary, "Files cannot be opened");

    bool done = false;
    // Connected before the command is triggered so that the signal cannot be missed. The
    // connection also serves the start command further down, which is why done is set back to
    // false there.
    QObject::connect(f.items.get(), &StatusItemManager::serviceCommandDone, [&] { done = true; });
    f.items->trigger(MenuAction::stopService);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(runner.commandLines(), std::vector<std::string>{"systemctl --user stop velmora"});
    serviceDrive.reset();  // the service stopped: its status is gone
    // Resetting the variable announces nothing, so the menu is refreshed by hand. The user service
    // is still among the dependencies, hence "Start the Service" and not the plain "Start".
    f.items->updateMenu();
    EXPECT_EQ(menuTitles(f.items->menu()),
              (QStringList{"Not connected: the Velmora service is not running", "All changes saved to the bucket",
                           "---", "Start the Service", "Recently Deleted...", "Settings...", "Quit Velmora"}));
    EXPECT_EQ(f.items->currentIcon().symbol, "externaldrive");

    // A refused start is told in a notification of one line.
    runner.enqueue(velmora::test::FakeProcessRunner::exited(5, "", "Unit velmora.service not found.\n"));
    done = false;
    f.items->trigger(MenuAction::startService);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(f.notices.back().body, "The service could not be started: Unit velmora.service not found.");
    // No drive was started here.
    EXPECT_FALSE(f.state->isServerRunning());
}

// pairing is declared last so that it is destroyed before the HTTP client and the fake account
// service it talks to.
struct PairingFixture : DriveFixture {
    FakeAccountService service;
    net::SimpleHttpClient http;
    int menuUpdates = 0;
    std::unique_ptr<DevicePairingWindowController> pairing;

    explicit PairingFixture(config::VelmoraConfig stored) : DriveFixture(std::move(stored)) {
        // Provisioning runs the real provisionUserBucket over HTTP against the fake service, so
        // the bucket name and user id checked later come out of a parsed answer and not from a
        // canned configuration.
        services.fake.setProvisioner([this](const std::string& email, const std::string& name) {
            return config::VelmoraConfig::provisionUserBucket(email, name, http, service.baseUrl());
        });
        pairing = std::make_unique<DevicePairingWindowController>(DevicePairingWindowController::Dependencies{
            *state, configStore, http,
            [this](const std::string& email, const std::string& name) {
                return services.provisionUserBucket(email, name);
            },
            [this] { return QString::fromStdString(service.baseUrl()); }, [this] { ++menuUpdates; }});
    }
};

TEST(DevicePairing, AllowHandsOverEveryKeyLinksASignedOutComputerAndStartsTheDrive) {
    // The keys stay while the address and bucket name are cleared, so a bucket name found in the
    // store afterwards can only have come from linking the account.
    config::VelmoraConfig signedOut = completeConfig("");
    signedOut.bucketName = "";
    signedOut.encryptionPassphrase = "current-key";
    signedOut.previousEncryptionPassphrases = {"first-key", "second-key"};
    PairingFixture f(signedOut);
    ASSERT_TRUE(f.service.started());
    f.service.setAnswer(FakeAccountService::Endpoint::pending,
                        {500, FakeAccountService::pendingBody({{"req-1", "482 913", "", "ann@example.org"}})});
    f.pairing->startPolling(std::chrono::milliseconds(50));
    ASSERT_TRUE(waitUntil([&] { return f.pairing->isShowing(); }));
    EXPECT_EQ(f.pairing->codeLabel()->text(), "482 913");
    EXPECT_EQ(f.pairing->subtitleLabel()->text(), "Chrome on Mac");
    EXPECT_TRUE(f.pairing->window()->isVisible());
    auto polls = f.service.received();
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls[0].method, "GET");
    EXPECT_EQ(polls[0].target, "/device-pairing?action=pending");  // no address yet

    // While the request is shown no poll reaches the service.
    const std::size_t seen = f.service.received().size();
    // The condition is never true, so this just runs the event loop for 300 ms. With a poll every
    // 50 ms about six requests would arrive if polling went on. The first pause allows for one
    // already under way; the second then demands an exact match.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_LE(f.service.received().size(), seen + 1);  // at most one that was already in flight
    const std::size_t settled = f.service.received().size();
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(f.service.received().size(), settled);

    // The fake could still report the same request, and a poll after the click might then show the
    // window again while the test follows the answer.
    f.pairing->stopPolling();
    bool finished = false;
    QObject::connect(f.pairing.get(), &DevicePairingWindowController::answerFinished, [&] { finished = true; });
    f.pairing->allowButton()->click();
    // Checked without a wait: the window has to close on the click itself, not when the service
    // has replied.
    EXPECT_FALSE(f.pairing->isShowing());
    ASSERT_TRUE(waitUntil([&] { return finished; }));

    std::optional<FakeAccountService::ReceivedRequest> respond;
    // Polls are in the same list and their number depends on timing, so the reply is found by its
    // target and not by position.
    for (const auto& r : f.service.received()) {
        if (r.target == "/device-pairing?action=respond") respond = r;
    }
    ASSERT_TRUE(respond);
    EXPECT_EQ(respond->method, "POST");
    EXPECT_EQ(respond->headers.at("content-type"), "application/json");
    // Comparing parsed JSON ignores the order of members, but a missing or extra one fails, and
    // the previous keys must keep their stored order.
    EXPECT_EQ(nlohmann::json::parse(respond->body),
              (nlohmann::json{{"id", "req-1"},
                              {"status", "approved"},
                              {"encryptionKey", "current-key"},
                              {"previousEncryptionKeys", {"first-key", "second-key"}}}));

    // These checks follow answerFinished directly, so storing the account and mounting the drive
    // must both be over before that signal is emitted.
    EXPECT_EQ(f.configStore.stored.userEmail, "ann@example.org");
    EXPECT_EQ(f.configStore.stored.bucketName, "velmora-test-bucket");
    EXPECT_EQ(f.configStore.stored.userId, "user-1");
    EXPECT_TRUE(f.state->isMounted());
    EXPECT_EQ(f.menuUpdates, 1);
}

TEST(DevicePairing, DenySendsExactlyIdAndStatus) {
    config::VelmoraConfig c = completeConfig("me@home.org");
    // A recognisable passphrase, so that the raw body of the refusal can be searched for it at the
    // end.
    c.encryptionPassphrase = "secret-pass";
    PairingFixture f(c);
    f.service.setAnswer(FakeAccountService::Endpoint::pending,
                        {200, FakeAccountService::pendingBody({{"req-9", "111 222", "Firefox on Linux", ""}})});
    // A single check instead of a polling timer, which makes the traffic exact: request 0 is the
    // poll and request 1 the answer.
    f.pairing->checkForPendingRequests();
    ASSERT_TRUE(waitUntil([&] { return f.pairing->isShowing(); }));
    // With an address in the configuration the poll carries it as the email parameter; the
    // signed-out test above expects the target without one.
    EXPECT_EQ(f.service.received()[0].target, "/device-pairing?action=pending&email=me@home.org");
    EXPECT_EQ(f.pairing->subtitleLabel()->text(), "Firefox on Linux");
    EXPECT_EQ(f.pairing->currentEmail(), "me@home.org");

    bool finished = false;
    QObject::connect(f.pairing.get(), &DevicePairingWindowController::answerFinished, [&] { finished = true; });
    f.pairing->denyButton()->click();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    const auto requests = f.service.received();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/device-pairing?action=respond");
    EXPECT_EQ(nlohmann::json::parse(requests[1].body), (nlohmann::json{{"id", "req-9"}, {"status", "rejected"}}));
    EXPECT_EQ(requests[1].body.find("secret-pass"), std::string::npos);
    EXPECT_FALSE(f.state->isServerRunning());  // deny starts nothing
}

}  // namespace
}  // namespace velmora::ui
