/*
 * Drives AppState through starts, stops, configuration changes and connection tests, with fakes in
 * place of the bucket, server, mounter, store and account service. The Drive fixture holds the
 * fakes and builds the controller on top of them; a test sets the outcomes it wants, runs an
 * operation, then compares the recorded announcements and calls as whole lists, so an extra,
 * missing or reordered step fails. Work finishes through the main-thread queue, so a test has to
 * run that queue before a callback can arrive. Where timing matters, the connection gate holds a
 * connection test until the test opens it. The last tests cover the status file that
 * StatusPublisher keeps for other processes.
 */
#include "app/AppState.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/MainThreadQueue.h"
#include "app/StatusPublisher.h"
#include "core/net/SimpleHttpClient.h"
#include "support/FakeAccountService.h"
#include "support/FakeDriveEnvironment.h"
#include "support/FakeDriveServices.h"
#include "support/TestEnvironment.h"
#include "DriveFixture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using app::AppState;
using config::VelmoraConfig;
using test::FakeDriveServices;
using Strings = std::vector<std::string>;

// Expected when the bucket name is missing. A start that lacks just the secret access key gets a
// different text, which names that key.
constexpr const char* kCredentialsExplanation = "Please enter your Cloudflare R2 credentials in Settings.";

using test::completeConfig;
using test::Drive;

// ---- the start sequence, one row per outcome ----

struct StartCase {
    // Shown through SCOPED_TRACE, so that a failure in the shared loop names its row.
    const char* name;
    VelmoraConfig config;
    // What the connection test gives back: an Error means the test itself failed, false means the
    // bucket answered with a refusal. A third value of true marks a bucket out of reach, and then
    // the start carries on offline instead of ending.
    Result<app::ConnectionTestResult> connection = app::ConnectionTestResult{true, "Connected"};
    // Empty means that the server manages to listen; mountFailure works the same way for the
    // mount.
    std::optional<Error> serverFailure;
    std::optional<Error> mountFailure;
    // The complete sequence of announcements, compared for equality, so it also proves that
    // nothing else was announced.
    Strings events;
    // An empty list means the start ended before it tried the connection.
    Strings serviceCalls;
    // Also true when the mount failed, because the server is left running then. The expected
    // mounted state is derived from this and mountFailure.
    bool serverRunning;
};

TEST(DriveStart, EachOutcomeAnnouncesTheDescribedValuesInOrder) {
    // Only the secret is removed, so the expected error names that one value.
    VelmoraConfig incomplete = completeConfig();
    incomplete.secretAccessKey.clear();
    VelmoraConfig keyless = completeConfig();
    keyless.encryptionEnabled = true;
    // Differs from keyless in the flag alone. That is enough to change the advice from entering a
    // recovery key to unlocking the secret store.
    VelmoraConfig locked = keyless;
    locked.secretsUnavailable = true;
    // The rows show how far a start gets. A missing passphrase or an incomplete configuration ends
    // it before any service call, a failed connection test ends it before the server, and a failed
    // bind ends it before the mount. Each value is announced as it changes, so isConnecting=false
    // comes before the error text where the start breaks off early, but last once mounting has
    // been reached.
    const std::vector<StartCase> cases = {
        {"encryption on, no passphrase stored",
         keyless,
         app::ConnectionTestResult{true, ""},
         std::nullopt,
         std::nullopt,
         {"isConnecting=false", "statusMessage=Encryption key missing",
          "lastError=Encryption is on but no passphrase is available: none is stored on this computer; enter your "
          "recovery key with \"velmora config set encryptionPassphrase\", or pair this computer with one that has it"},
         {},
         false},
        {"encryption on, secret store locked",
         locked,
         app::ConnectionTestResult{true, ""},
         std::nullopt,
         std::nullopt,
         {"isConnecting=false", "statusMessage=Encryption key missing",
          "lastError=Encryption is on but no passphrase is available: the secret store could not be read (it may be "
          "locked or not running); unlock it and connect again"},
         {},
         false},
        {"configuration incomplete",
         incomplete,
         app::ConnectionTestResult{true, ""},
         std::nullopt,
         std::nullopt,
         {"statusMessage=Configuration incomplete",
          "lastError=the secret access key is not stored here: enter it in Settings, or set VELMORA_SECRET_ACCESS_KEY"},
         {},
         false},
        {"connection test raised an error",
         completeConfig(),
         Error{"curl", 7, "Could not connect to server"},
         std::nullopt,
         std::nullopt,
         {"isConnecting=true", "statusMessage=Connecting to R2...", "lastError=(absent)", "isConnecting=false",
          "statusMessage=Connection failed", "lastError=Could not connect to server"},
         {"test bucket=my-bucket"},
         false},
        {"connection test answered false",
         completeConfig(),
         app::ConnectionTestResult{false, "Access denied: check your R2 access key and secret (HTTP 403)"},
         std::nullopt,
         std::nullopt,
         {"isConnecting=true", "statusMessage=Connecting to R2...", "lastError=(absent)", "isConnecting=false",
          "statusMessage=Connection failed", "lastError=Access denied: check your R2 access key and secret (HTTP 403)"},
         {"test bucket=my-bucket"},
         false},
        {"bucket out of reach: the drive starts offline",
         completeConfig(),
         app::ConnectionTestResult{false, "The bucket's endpoint cannot be reached (connection refused)", true},
         std::nullopt,
         std::nullopt,
         {"isConnecting=true", "statusMessage=Connecting to R2...", "lastError=(absent)",
          "statusMessage=Mounting Velmora...", "isMounted=true",
          "statusMessage=Offline: my-bucket cannot be reached; cached files are served and saves wait",
          "lastError=The bucket's endpoint cannot be reached (connection refused)", "isConnecting=false"},
         {"test bucket=my-bucket", "start port=9876 #1",
          "offline #1 The bucket's endpoint cannot be reached (connection refused)"},
         true},
        {"server could not listen",
         completeConfig(),
         app::ConnectionTestResult{true, "Connected"},
         Error{"POSIX", 98, "Address already in use"},
         std::nullopt,
         {"isConnecting=true", "statusMessage=Connecting to R2...", "lastError=(absent)", "isConnecting=false",
          "statusMessage=Server error", "lastError=Failed to bind to port 9876: Address already in use"},
         {"test bucket=my-bucket", "start port=9876 failed"},
         false},
        {"mount failed",
         completeConfig(),
         app::ConnectionTestResult{true, "Connected"},
         std::nullopt,
         Error{"VelmoraMount", 2, "Could not connect to localhost: Connection refused"},
         {"isConnecting=true", "statusMessage=Connecting to R2...", "lastError=(absent)",
          "statusMessage=Mounting Velmora...", "statusMessage=Mount failed",
          "lastError=Failed to mount drive: Could not connect to localhost: Connection refused", "isConnecting=false"},
         {"test bucket=my-bucket", "start port=9876 #1"},
         true},
        {"mounted",
         completeConfig(),
         app::ConnectionTestResult{true, "Connected"},
         std::nullopt,
         std::nullopt,
         {"isConnecting=true", "statusMessage=Connecting to R2...", "lastError=(absent)",
          "statusMessage=Mounting Velmora...", "isMounted=true", "statusMessage=Connected to my-bucket",
          "isConnecting=false"},
         {"test bucket=my-bucket", "start port=9876 #1"},
         true},
    };
    // A fresh Drive for each row keeps events, calls and a running server from carrying over into
    // the next.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Drive drive(row.config);
        drive.services.setConnectionOutcome(row.connection);
        drive.services.setServerFailure(row.serverFailure);
        drive.mounter.mountFailure = row.mountFailure;
        AppState& state = drive.build();
        ASSERT_TRUE(drive.start());
        EXPECT_EQ(drive.events, row.events);
        EXPECT_EQ(drive.services.calls(), row.serviceCalls);
        EXPECT_EQ(state.isServerRunning(), row.serverRunning);
        // A drive counts as mounted when its server runs and the mount did not fail. The "mount
        // failed" row has serverRunning true but a failure set, so false is expected; the offline
        // row has no failure, so it is mounted although the bucket is out of reach.
        EXPECT_EQ(state.isMounted(), !row.mountFailure && row.serverRunning);
        // Whatever the outcome, both progress flags must be down at the end, or the drive would
        // look busy forever.
        EXPECT_FALSE(state.isConnecting());
        EXPECT_FALSE(state.isStarting());
    }
}

TEST(DriveStart, MountsTheRunningServersPortAtTheConfiguredPath) {
    Drive drive;
    drive.build();
    ASSERT_TRUE(drive.start());
    // The "find" comes from construction, which looks for a volume that is already mounted; only
    // "mount" belongs to the start.
    EXPECT_EQ(drive.mounter.calls, (Strings{"find", "mount port=9876"}));
    EXPECT_EQ(drive.state->serverPort(), std::optional<std::uint16_t>(9876));
}

TEST(DriveStart, ServerOnlyStartSkipsTheTestAndTheMount) {
    VelmoraConfig incomplete;  // `serve` comes up even before the bucket is configured
    incomplete.localPort = 4321;
    Drive drive(incomplete);
    AppState& state = drive.build();
    bool done = false;
    // startServer reports its end through the callback, which arrives on the main-thread queue;
    // runUntil runs that queue until the flag is set.
    state.startServer([&] { done = true; });
    ASSERT_TRUE(drive.runUntil(done));
    EXPECT_EQ(drive.events, (Strings{"statusMessage=Serving on port 4321"}));
    // No "test" entry comes before the start, so an unconfigured bucket cannot hold the server
    // back.
    EXPECT_EQ(drive.services.calls(), (Strings{"start port=4321 #1"}));
    EXPECT_EQ(drive.mounter.calls, (Strings{"find"}));
    EXPECT_TRUE(state.isServerRunning());
    EXPECT_FALSE(state.isMounted());
}

// ---- provisioning, against the account service's stand-in ----

struct ProvisioningDrive : Drive {
    // Destroyed before the Drive base, whose provisioner refers to it, so a start has to be over
    // before this object goes out of scope.
    test::FakeAccountService account;
    explicit ProvisioningDrive(VelmoraConfig config) : Drive(std::move(config)) {
        services.setProvisioner([this](const std::string& email, const std::string& displayName) {
            return VelmoraConfig::provisionUserBucket(email, displayName, net::SimpleHttpClient::shared(),
                                                      account.baseUrl());
        });
    }
};

// An empty bucket name together with an email is what makes a start provision a bucket; without
// the email it ends as incomplete.
VelmoraConfig accountWithoutBucket() {
    VelmoraConfig config = completeConfig();
    config.bucketName.clear();
    config.userEmail = "ada@example.com";
    return config;
}

TEST(DriveProvisioning, ProvisionsSavesAndTestsTheNewBucketBeforeConnecting) {
    ProvisioningDrive drive(accountWithoutBucket());
    ASSERT_TRUE(drive.account.started());
    // The answer has to be in place before the start, which sends its request straight away.
    drive.account.setAnswer(test::FakeAccountService::Endpoint::provision,
                            {200, test::FakeAccountService::provisionBody("velmora-ada", "user-42")});
    AppState& state = drive.build();
    ASSERT_TRUE(drive.start());

    auto requests = drive.account.received();
    ASSERT_EQ(requests.size(), 1u);
    auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["email"], "ada@example.com");
    EXPECT_EQ(body["displayName"], "");
    // Provisioning saves by itself, exactly once, so that the next run finds the bucket. This
    // differs from setConfig, which leaves saving to its caller.
    ASSERT_EQ(drive.store.saves.size(), 1u);
    EXPECT_EQ(drive.store.saves[0].bucketName, "velmora-ada");
    EXPECT_EQ(drive.store.saves[0].userId, "user-42");
    // Provisioning itself announces nothing but the new configuration; the test uses the new bucket.
    EXPECT_EQ(drive.events.front(), "config bucket=velmora-ada");
    // The order matters: the connection test must already use the name that provisioning returned,
    // not the empty one from the configuration.
    EXPECT_EQ(drive.services.calls(),
              (Strings{"provision email=ada@example.com name=", "test bucket=velmora-ada", "start port=9876 #1"}));
    EXPECT_EQ(state.statusMessage(), "Connected to velmora-ada");
}

TEST(DriveProvisioning, FailureIsLoggedAndTheStartStopsAsIncomplete) {
    ProvisioningDrive drive(accountWithoutBucket());
    ASSERT_TRUE(drive.account.started());
    drive.account.setAnswer(test::FakeAccountService::Endpoint::provision, {500, "no capacity"});
    AppState& state = drive.build();
    testing::internal::CaptureStdout();
    bool started = drive.start();
    // The capture is ended before anything is asserted. An ASSERT that returned earlier would
    // leave standard output captured, and GoogleTest allows only one capture at a time.
    std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    EXPECT_EQ(output, "Failed to auto provision user bucket: Failed to provision bucket: no capacity\n");
    EXPECT_TRUE(drive.store.saves.empty());
    // The provisioning error goes to the log alone. The start then meets the same check as any
    // configuration without a bucket, so the user sees the general explanation.
    EXPECT_EQ(drive.events,
              (Strings{"statusMessage=Configuration incomplete", std::string("lastError=") + kCredentialsExplanation}));
    EXPECT_EQ(state.config().bucketName, "");
}

TEST(DriveProvisioning, NoEmailMeansNoProvisioning) {
    VelmoraConfig config = completeConfig();
    config.bucketName.clear();
    ProvisioningDrive drive(config);
    drive.build();
    ASSERT_TRUE(drive.start());
    // Both the account service and the drive's services stay untouched: the start ends at the
    // configuration check.
    EXPECT_TRUE(drive.account.received().empty());
    EXPECT_TRUE(drive.services.calls().empty());
    EXPECT_EQ(drive.state->statusMessage(), "Configuration incomplete");
}

// ---- stop, construction, open ----

TEST(DriveStop, WithNothingRunningStillGoesThroughItsTexts) {
    Drive drive;
    AppState& state = drive.build();
    ASSERT_TRUE(drive.stop());
    // isMounted=false is announced although it was false already, and the unmount is attempted
    // too. A stop does not first decide whether there is something to stop.
    EXPECT_EQ(drive.events, (Strings{"statusMessage=Unmounting...", "isMounted=false", "statusMessage=Disconnected"}));
    EXPECT_EQ(drive.mounter.calls, (Strings{"find", "unmount"}));
    EXPECT_FALSE(state.isMounted());
}

TEST(DriveStop, UnmountsAndStopsTheServerButKeepsTheLastError) {
    Drive drive;
    // A failed mount is a way to get a running server without a volume, and it leaves an error
    // whose survival can be checked after the stop.
    drive.mounter.mountFailure = Error{"VelmoraMount", 2, "no volume"};
    AppState& state = drive.build();
    ASSERT_TRUE(drive.start());
    ASSERT_EQ(drive.services.runningServers(), 1);
    // Drops the announcements of the start, so the comparison below sees only those of the stop.
    drive.events.clear();
    ASSERT_TRUE(drive.stop());
    EXPECT_EQ(drive.services.runningServers(), 0);
    EXPECT_FALSE(state.isServerRunning());
    EXPECT_EQ(state.lastError(), "Failed to mount drive: no volume");
    EXPECT_EQ(drive.events, (Strings{"statusMessage=Unmounting...", "isMounted=false", "statusMessage=Disconnected"}));
}

TEST(DriveConstruction, AVolumeLeftMountedShowsAsMountedWithoutAServer) {
    Drive drive;
    // Has to be set before build(), because the constructor is what looks for an existing volume.
    drive.mounter.mountedPath = "/run/user/test/gvfs/earlier";
    AppState& state = drive.build();
    EXPECT_TRUE(state.isMounted());
    EXPECT_FALSE(state.isServerRunning());
    EXPECT_FALSE(state.isConnecting());
    EXPECT_EQ(state.statusMessage(), "Ready");
    EXPECT_EQ(state.lastError(), std::nullopt);
    EXPECT_EQ(state.config(), completeConfig());
}

TEST(DriveOpen, OpensTheMountedVolumeOrElseTheConfiguredPath) {
    Drive drive;
    AppState& state = drive.build();
    // Nothing is mounted at the first call, so the configured path is opened. The second call
    // finds the volume that appeared in between, which shows that the lookup happens on each call
    // and not just at construction.
    state.openInFinder();
    drive.mounter.mountedPath = "/run/user/test/gvfs/found";
    state.openInFinder();
    EXPECT_EQ(drive.opener.opened,
              (std::vector<std::filesystem::path>{"/configured/mount", "/run/user/test/gvfs/found"}));
}

// ---- overlapping starts and an earlier server ----

TEST(DriveStart, OverlappingStartsRunOneAfterTheOtherWithOneServerAtATime) {
    Drive drive;
    AppState& state = drive.build();
    // With the gate closed, the first start stops inside its connection test and the overlap no
    // longer depends on timing.
    drive.services.connectionGate().close();
    bool firstDone = false, secondDone = false;
    state.startDrive([&] { firstDone = true; });
    state.startDrive([&] { secondDone = true; });
    drive.main.runPending();
    // Waits until the connection test has really reached the gate; before that, the call list
    // could still be empty.
    ASSERT_TRUE(drive.services.connectionGate().waitForWaiters(1, 10s));
    // The main thread is free while the first start waits; the second has not begun.
    drive.main.runFor(50ms);
    EXPECT_EQ(drive.services.calls(), (Strings{"test bucket=my-bucket"}));
    EXPECT_TRUE(state.isStarting());
    drive.services.connectionGate().open();
    ASSERT_TRUE(drive.runUntil(secondDone));
    EXPECT_TRUE(firstDone);
    // The second start tests the connection while server #1 still runs, and only then replaces it.
    // "stop #1" must come before "start #2" because both use port 9876.
    EXPECT_EQ(drive.services.calls(), (Strings{"test bucket=my-bucket", "start port=9876 #1", "test bucket=my-bucket",
                                               "stop #1", "start port=9876 #2"}));
    EXPECT_EQ(drive.services.mostServersAtOnce(), 1);
    EXPECT_EQ(state.statusMessage(), "Connected to my-bucket");
    EXPECT_FALSE(state.isConnecting());
}

TEST(DriveStart, AStartAfterAFailedMountReplacesTheServerLeftRunning) {
    Drive drive;
    drive.mounter.mountFailure = Error{"VelmoraMount", 2, "no volume"};
    AppState& state = drive.build();
    ASSERT_TRUE(drive.start());
    ASSERT_TRUE(state.isServerRunning());
    // The mount works from here on, so the second start can reach the connected state that the
    // first one missed.
    drive.mounter.mountFailure.reset();
    ASSERT_TRUE(drive.start());
    EXPECT_EQ(drive.services.calls(), (Strings{"test bucket=my-bucket", "start port=9876 #1", "test bucket=my-bucket",
                                               "stop #1", "start port=9876 #2"}));
    EXPECT_EQ(drive.services.runningServers(), 1);
    EXPECT_TRUE(state.isMounted());
    EXPECT_EQ(state.statusMessage(), "Connected to my-bucket");
}

// A stop (or a sign-out) during a start cancels it: the start ends at its next step, and nothing is
// started or mounted after the stop; starts waiting for their turn are dropped too.
TEST(DriveStart, AStopDuringAStartCancelsIt) {
    Drive drive;
    AppState& state = drive.build();
    drive.services.connectionGate().close();
    bool started = false;
    bool queued = false;
    state.startDrive([&] { started = true; });
    state.startDrive([&] { queued = true; });
    drive.main.runPending();
    ASSERT_TRUE(drive.services.connectionGate().waitForWaiters(1, 10s));
    // The stop completes while the connection test is still held at the gate, so it does not wait
    // for the start that it cancels.
    ASSERT_TRUE(drive.stop());
    // A dropped start still calls its callback, otherwise a caller waiting for it would hang.
    EXPECT_TRUE(queued);
    EXPECT_EQ(state.statusMessage(), "Disconnected");
    drive.services.connectionGate().open();
    // The start that was under way calls back only after the gate opens, when it gets to run on
    // and notices the cancellation.
    ASSERT_TRUE(drive.runUntil(started));
    EXPECT_FALSE(state.isServerRunning());
    EXPECT_FALSE(state.isMounted());
    EXPECT_FALSE(state.isConnecting());
    EXPECT_EQ(drive.services.calls(), Strings{"test bucket=my-bucket"});
    // The cancelled start must not write its own outcome over the text that the stop left.
    EXPECT_EQ(state.statusMessage(), "Disconnected");
    // The next start runs in full.
    ASSERT_TRUE(drive.start());
    EXPECT_TRUE(state.isMounted());
}

// ---- configuration changes while the drive runs ----

TEST(DriveConfiguration, BucketSettingsReachTheRunningServerOthersWaitForTheNextStart) {
    Drive drive;
    AppState& state = drive.build();
    ASSERT_TRUE(drive.start());
    VelmoraConfig portOnly = state.config();
    portOnly.localPort = 9999;
    ASSERT_TRUE(state.setConfig(portOnly).ok());
    // Copied after the port change, so it carries port 9999 as well. The running server is told
    // nothing about the port.
    VelmoraConfig encrypted = state.config();
    encrypted.encryptionEnabled = true;
    encrypted.encryptionPassphrase = "correct horse";
    ASSERT_TRUE(state.setConfig(encrypted).ok());
    auto calls = drive.services.calls();
    // Two changes but one update: it comes from the encryption settings, while the port change
    // causes no call and no restart.
    EXPECT_EQ(calls,
              (Strings{"test bucket=my-bucket", "start port=9876 #1", "update #1 bucket=my-bucket encrypted=1"}));
    EXPECT_EQ(state.config(), encrypted);
}

TEST(DriveConfiguration, AChangedUploadSpeedReachesTheRunningDriveAtOnce) {
    Drive drive;
    AppState& state = drive.build();
    ASSERT_TRUE(drive.start());
    VelmoraConfig limited = state.config();
    limited.uploadSpeed = config::UploadSpeed::kLimited;
    // The limit is kept when the mode changes to adaptive, which is why the last expected call
    // still shows 250000.
    limited.uploadRateLimit = 250'000;
    ASSERT_TRUE(state.setConfig(limited).ok());
    ASSERT_TRUE(state.setConfig(limited).ok());  // unchanged: nothing to tell
    VelmoraConfig adaptive = limited;
    adaptive.uploadSpeed = config::UploadSpeed::kAdaptive;
    ASSERT_TRUE(state.setConfig(adaptive).ok());
    EXPECT_EQ(drive.services.calls(), (Strings{"test bucket=my-bucket", "start port=9876 #1",
                                               "speed #1 limited 250000", "speed #1 adaptive 250000"}));
}

// Reloading the stored configuration to show it never reaches the running drive, and a change made
// from a configuration whose secrets could not be read is refused instead of applied with empty ones.
TEST(DriveConfiguration, TheRunningDriveKeepsItsSecrets) {
    VelmoraConfig sealed = completeConfig();
    sealed.encryptionEnabled = true;
    sealed.encryptionPassphrase = "correct horse";
    sealed.previousEncryptionPassphrases = {"older"};
    Drive drive(sealed);
    AppState& state = drive.build();
    ASSERT_TRUE(drive.start());
    // Compared again after each reload or refusal below, to prove that the running server received
    // nothing.
    const Strings started = drive.services.calls();

    // The keyring froze: the reload comes back without secrets.
    VelmoraConfig frozen = sealed;
    frozen.secretAccessKey.clear();
    frozen.encryptionPassphrase.clear();
    frozen.previousEncryptionPassphrases.clear();
    frozen.secretsUnavailable = true;
    frozen.userEmail = "ada@example.com";  // what the store did give is shown
    // Takes over what can be shown, such as the email, but keeps the secrets in use and does not
    // adopt the secretsUnavailable flag.
    state.showStoredConfig(frozen);
    EXPECT_EQ(drive.services.calls(), started);
    EXPECT_EQ(state.config().userEmail, "ada@example.com");
    EXPECT_EQ(state.config().encryptionPassphrase, "correct horse");
    EXPECT_EQ(state.config().previousEncryptionPassphrases, Strings{"older"});
    EXPECT_FALSE(state.config().secretsUnavailable);

    // Even a deliberate change is refused while it carries unread secrets or no passphrase.
    Status refused = state.setConfig(frozen);
    // A refusal has to leave both the configuration and the server as they were, and it puts the
    // reason into lastError.
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(drive.services.calls(), started);
    EXPECT_EQ(state.config().encryptionPassphrase, "correct horse");
    ASSERT_TRUE(state.lastError().has_value());
    EXPECT_NE(state.lastError()->find("secret store could not be read"), std::string::npos);
    // Here the secrets count as readable, but encryption is on with an empty passphrase. That
    // alone is enough for a refusal.
    VelmoraConfig emptied = sealed;
    emptied.encryptionPassphrase.clear();
    EXPECT_FALSE(state.setConfig(emptied).ok());
    EXPECT_EQ(drive.services.calls(), started);

    // A real new key goes through.
    VelmoraConfig rotated = sealed;
    ASSERT_TRUE(rotated.replacePassphrase("battery staple"));
    ASSERT_TRUE(state.setConfig(rotated).ok());
    // Exactly one call more than before: the new passphrase reaches the running server as a single
    // update, without a restart.
    EXPECT_EQ(drive.services.calls().size(), started.size() + 1);
}

TEST(DriveConfiguration, ChangesWithoutARunningServerOnlyReplaceTheConfig) {
    Drive drive;
    AppState& state = drive.build();
    VelmoraConfig other = completeConfig();
    other.bucketName = "other";
    // Accepted and announced, but with no server running there is nobody to pass the change on to.
    ASSERT_TRUE(state.setConfig(other).ok());
    EXPECT_EQ(drive.events, (Strings{"config bucket=other"}));
    EXPECT_TRUE(drive.services.calls().empty());
    EXPECT_TRUE(drive.store.saves.empty());  // the caller decides what is saved
}

// ---- the settings window's connection test ----

TEST(DriveConnectionTest, ReportsOutcomesWithoutTouchingState) {
    struct Row {
        // What the fake service gives back. An Error has to reach the caller as an ordinary failed
        // result that carries its description, as in the curl row.
        Result<app::ConnectionTestResult> outcome;
        app::ConnectionTestResult expected;
    };
    const std::vector<Row> rows = {
        {app::ConnectionTestResult{true, "Connected to bucket 'b'"}, {true, "Connected to bucket 'b'"}},
        {app::ConnectionTestResult{false, "Bucket not found"}, {false, "Bucket not found"}},
        {Error{"curl", 6, "Couldn't resolve host name"}, {false, "Couldn't resolve host name"}},
    };
    for (const auto& row : rows) {
        Drive drive;
        AppState& state = drive.build();
        drive.services.setConnectionOutcome(row.outcome);
        VelmoraConfig candidate = completeConfig();
        // Differs from the bucket of the drive's own configuration, so the check on testedConfigs
        // proves that the settings passed in were tested and not the current ones.
        candidate.bucketName = "candidate";
        std::optional<app::ConnectionTestResult> got;
        state.testConnection(candidate, [&](app::ConnectionTestResult result) { got = result; });
        ASSERT_TRUE(drive.main.runUntil([&] { return got.has_value(); }, std::chrono::steady_clock::now() + 20s));
        EXPECT_EQ(*got, row.expected);
        // Trying out settings must not disturb the status shown for the drive, so nothing is
        // announced and the configuration stays as it was.
        EXPECT_TRUE(drive.events.empty());
        EXPECT_EQ(drive.services.testedConfigs().at(0).bucketName, "candidate");
        EXPECT_EQ(state.config(), completeConfig());
    }
}

TEST(DriveLifetime, DestroyingTheControllerDuringATestDropsItsResult) {
    Drive drive;
    AppState& state = drive.build();
    // Keeps the connection test unfinished, so the controller is destroyed while its thread is
    // still at work.
    drive.services.connectionGate().close();
    bool called = false;
    state.testConnection(completeConfig(), [&](app::ConnectionTestResult) { called = true; });
    drive.main.runPending();
    ASSERT_TRUE(drive.services.connectionGate().waitForWaiters(1, 10s));
    // The gate has to be opened from another thread: destroying the controller blocks this one
    // until the connection test ends, and that waits for the gate. Opening it after the reset
    // would never be reached.
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        drive.services.connectionGate().open();
    });
    drive.state.reset();  // waits for the test's thread
    opener.join();
    // Runs whatever the connection test may have queued before the controller was gone. The result
    // must be dropped, since its receiver may no longer exist.
    drive.main.runPending();
    EXPECT_FALSE(called);
}

// ---- the status file of the running instance ----

TEST(DriveStatusFile, FollowsTheStateAndThePendingUploadsAndGoesAwayWithThePublisher) {
    Drive drive;
    AppState& state = drive.build();
    auto path = test::makeTempDirectory("status") / "status.json";
    {
        // The file is written on construction already, so a reader finds a valid status before
        // anything has changed.
        app::StatusPublisher publisher(state, path);
        auto initial = app::StatusFile::read(path);
        ASSERT_TRUE(initial.ok());
        EXPECT_EQ(initial->statusMessage, "Ready");
        EXPECT_EQ(initial->port, std::nullopt);

        ASSERT_TRUE(drive.start());
        publisher.setVolumePath(std::filesystem::path("/run/user/test/gvfs/Velmora"));
        drive.services.setPendingUploads({2, 300});
        // The pending uploads were changed in the fake without any announcement from the state, so
        // the publisher is told to look again.
        publisher.refresh();
        auto running = app::StatusFile::read(path);
        ASSERT_TRUE(running.ok());
        EXPECT_EQ(running->statusMessage, "Connected to my-bucket");
        EXPECT_TRUE(running->isMounted);
        EXPECT_FALSE(running->isConnecting);
        EXPECT_EQ(running->lastError, std::nullopt);
        EXPECT_EQ(running->mountPath, "/run/user/test/gvfs/Velmora");
        EXPECT_EQ(running->port, std::optional<std::uint16_t>(9876));
        EXPECT_EQ(running->pendingUploads, (app::PendingUploads{2, 300}));
        // Names the process that runs the drive, here the test itself.
        EXPECT_EQ(running->pid, ::getpid());
    }
    // The publisher's scope has ended, and its destructor removed the file, so no stale status
    // remains for a drive that is gone.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DriveStatusFile, CarriesTheDrivesReportWhole) {
    auto path = test::makeTempDirectory("status-report") / "status.json";
    // The report fields get values unlike their usual empty ones, so that a field lost in writing
    // or reading makes the final comparison fail.
    app::DriveStatus status;
    status.statusMessage = "Connected to my-bucket";
    status.report.offline = true;
    status.report.conflictCopies = {"a (conflicted copy 2026-12-15 101500 host).txt"};
    status.report.waitingForOtherBuckets = {{"old", 2}};
    status.report.lastProblem = "Could not upload a.txt: 503";
    status.report.cacheOverLimit = true;
    status.report.keyRefused = true;
    status.report.filesWithoutKey = 3;
    status.report.filesNotEncrypted = 4;
    status.report.couldNotUpload = 1;
    status.report.couldNotUploadFolder = "/home/u/.local/state/Velmora/could not upload";
    drive::ReencryptionProgress progress;
    progress.running = true;
    progress.total = 3000;
    progress.examined = 120;
    progress.rewritten = 80;
    // 5 shifted left by 32 is 21474836480, too large for 32 bits, so a counter narrowed on its way
    // through the file would be noticed.
    progress.bytesRewritten = 5ull << 32;
    progress.skipped = 1;
    progress.failed = 2;
    progress.lastProblem = "Cannot encrypt x.txt again: wrong key";
    // The first pass has no progress and must read back as absent, not as a progress full of
    // zeros. The second writes the filled one over the same file.
    for (auto reencryption : {std::optional<drive::ReencryptionProgress>(), std::optional(progress)}) {
        status.report.reencryption = reencryption;
        ASSERT_TRUE(app::StatusFile::write(path, status).ok());
        auto read = app::StatusFile::read(path);
        ASSERT_TRUE(read.ok()) << read.error().description;
        EXPECT_EQ(read.value(), status);
    }
}

}  // namespace
}  // namespace velmora
