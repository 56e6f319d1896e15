/*
 * Drives SettingsActions against a fixture drive and compares two places after each action: the
 * live configuration or mount state in drive.state, and what drive.store holds. Tests with a drive
 * call build() before they hand *drive.state to the actions. Refusals come back as one line of
 * text, and a refused change or bucket form must leave the store without a new save. Starting,
 * testing a connection and signing out finish later through a callback, so the tests run the main
 * loop until it has fired. The form helpers withBucket and missingField are static and need no
 * drive.
 */
#include "app/SettingsActions.h"

#include <gtest/gtest.h>

#include "../controller/DriveFixture.h"

namespace velmora {
namespace {

using app::BucketForm;
using app::SettingsActions;
using config::VelmoraConfig;
using test::Drive;

// The constructor of SettingsActions wants both generators. Fixed strings keep what they return
// the same in each run.
app::EncryptionActions::Generators noKeys() {
    return {[] { return std::string("KEY"); }, [] { return std::string("PASSPHRASE"); }};
}

TEST(SettingsActions, ASettingReachesTheLiveAndTheStoredConfigurationOrNeither) {
    Drive drive;
    drive.build();
    SettingsActions actions(*drive.state, drive.store, noKeys());
    // change lets the callback edit a configuration and returns the refusal, so an empty result
    // means it was accepted. The drive has not been started yet, and the setting must still reach
    // both places.
    auto refused = actions.change([](VelmoraConfig& c) {
        c.uploadSpeed = config::UploadSpeed::kLimited;
        c.uploadRateLimit = 2'500'000;
        c.cacheLimit = 5'000'000'000ULL;
        c.driveIcon = "white";
        c.homeLink = false;
        c.errorReports = true;
    });
    EXPECT_FALSE(refused);
    // The cast gives both pointers the same type, const VelmoraConfig*. Without it the braced list
    // has no single element type and the loop does not compile.
    for (const VelmoraConfig* c : {&drive.state->config(), static_cast<const VelmoraConfig*>(&drive.store.stored)}) {
        EXPECT_EQ(c->uploadSpeed, config::UploadSpeed::kLimited);
        EXPECT_EQ(c->uploadRateLimit, 2'500'000u);
        EXPECT_EQ(c->cacheLimit, 5'000'000'000ULL);
        EXPECT_EQ(c->driveIcon, "white");
        EXPECT_FALSE(c->homeLink);
        EXPECT_TRUE(c->errorReports);
    }

    // A change the drive refuses (encryption on without a passphrase, from a configuration whose
    // secrets could not be read) is neither live nor saved.
    ASSERT_TRUE(drive.start());
    // Counted after the start, so that a difference below can only come from the refused change.
    const std::size_t saves = drive.store.saves.size();
    auto refusal = actions.change([](VelmoraConfig& c) {
        c.encryptionEnabled = true;
        c.encryptionPassphrase.clear();
        c.driveIcon = "black";
    });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->find('\n'), std::string::npos);
    EXPECT_EQ(drive.store.saves.size(), saves);
    // The icon was changed in the same callback and is valid by itself. That it is still "white"
    // shows that a refusal drops the whole change, not just the encryption part.
    EXPECT_EQ(drive.state->config().driveIcon, "white");
    EXPECT_TRUE(drive.stop());
}

TEST(SettingsActions, TheBucketFormNamesAnAccountOrAnEndpointAndKeepsAStoredSecret) {
    VelmoraConfig base;
    base.secretAccessKey = "stored-secret";
    base.userEmail = "";
    // `entry` is what is typed into the form's first field; the other two are the values expected
    // from it.
    struct Case {
        const char* entry;
        const char* accountId;
        const char* endpoint;
    };
    const Case cases[] = {
        {" 0123456789abcdef ", "0123456789abcdef", ""},
        {"http://127.0.0.1:9000", "127.0.0.1", "http://127.0.0.1:9000"},
        {"https://abc.r2.cloudflarestorage.com/", "abc.r2.cloudflarestorage.com", "https://abc.r2.cloudflarestorage.com/"},
        {"s3.example.org", "s3.example.org", "s3.example.org"},
    };
    for (const Case& c : cases) {
        // The fields are entry, access key ID, secret and bucket. Spaces around them are cut off,
        // and the empty secret means that the one in `base` stays.
        VelmoraConfig made = SettingsActions::withBucket(base, {c.entry, " AKID ", "", " photos "});
        EXPECT_EQ(made.accountId, c.accountId) << c.entry;
        EXPECT_EQ(made.customEndpoint, c.endpoint) << c.entry;
        EXPECT_EQ(made.accessKeyId, "AKID");
        EXPECT_EQ(made.secretAccessKey, "stored-secret");
        EXPECT_EQ(made.bucketName, "photos");
        // The address in `base` is empty, so a configuration counts as complete without one.
        EXPECT_TRUE(made.isConfigured()) << c.entry;
    }
    EXPECT_EQ(SettingsActions::withBucket(base, {"acct", "k", "new", "b"}).secretAccessKey, "new");

    // The second argument says whether a secret is already stored; only then may the secret field
    // stay empty.
    EXPECT_FALSE(SettingsActions::missingField({"acct", "k", "", "b"}, true));
    EXPECT_EQ(SettingsActions::missingField({"acct", "k", "", "b"}, false), "Enter the secret access key");
    // A field with nothing but spaces counts as empty.
    EXPECT_EQ(SettingsActions::missingField({" ", "k", "s", "b"}, false),
              "Enter your account ID or the endpoint of your storage");
    EXPECT_EQ(SettingsActions::missingField({"acct", "k", "s", ""}, false), "Enter the name of the bucket");
}

TEST(SettingsActions, ConnectSavesTheBucketAndStartsTheDriveWithoutAnAccount) {
    // The drive begins with an empty configuration, so there is no stored secret that could stand
    // in for the empty field below.
    Drive drive(VelmoraConfig{});
    drive.build();
    SettingsActions actions(*drive.state, drive.store, noKeys());
    EXPECT_EQ(actions.connect({"acct", "AKID", "", "photos"}).line, "Enter the secret access key");
    // Bucket names are checked as `velmora config set bucketName` checks them.
    EXPECT_EQ(actions.connect({"acct", "AKID", "SECRET", "My_Photos"}).line,
              "Check the bucket name: a bucket name has only lowercase letters, digits, hyphens and dots");
    EXPECT_EQ(actions.connect({"acct", "AKID", "SECRET", "ab"}).line, "Check the bucket name: a bucket name has 3 to 63 characters");
    std::optional<app::ConnectionTestResult> refusedTest;
    actions.testConnection({"acct", "AKID", "SECRET", "-photos"}, [&](app::ConnectionTestResult r) { refusedTest = r; });
    // The main loop has not run since the call: a refused form answers through the callback before
    // testConnection returns.
    ASSERT_TRUE(refusedTest.has_value());
    EXPECT_EQ(refusedTest->message, "Check the bucket name: a bucket name begins and ends with a letter or a digit");
    // This covers the three refused connects and the refused test together: the form is checked
    // before anything is saved.
    EXPECT_TRUE(drive.store.saves.empty());

    bool started = false;
    // connect returns `starting` at once, and the callback reports later, from the main loop. The
    // mount may be checked only after `started` is set.
    EXPECT_EQ(actions.connect({"acct", "AKID", "SECRET", "photos"}, [&] { started = true; }).kind,
              app::SettingsActions::ConnectOutcome::Kind::starting);
    ASSERT_TRUE(drive.runUntil(started));
    EXPECT_TRUE(drive.state->isMounted());
    EXPECT_EQ(drive.store.stored.bucketName, "photos");
    EXPECT_EQ(drive.store.stored.secretAccessKey, "SECRET");
    EXPECT_TRUE(drive.store.stored.userEmail.empty());

    // The connection test's message reaches the window on one line.
    drive.services.setConnectionOutcome(app::ConnectionTestResult{false, "Access denied\n<xml>details</xml>"});
    std::optional<app::ConnectionTestResult> tested;
    actions.testConnection({"acct", "AKID", "WRONG", "photos"}, [&](app::ConnectionTestResult r) { tested = r; });
    ASSERT_TRUE(drive.main.runUntil([&] { return tested.has_value(); },
                                    std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    // The message is cut at its first line break, which drops the XML behind it.
    EXPECT_EQ(*tested, (app::ConnectionTestResult{false, "Access denied"}));
    EXPECT_TRUE(drive.stop());
}

TEST(SettingsActions, SignOutStopsTheDriveThenForgetsOnlyAddressAndBucket) {
    VelmoraConfig stored = test::completeConfig();
    stored.userEmail = "ann@example.org";
    Drive drive(stored);
    drive.build();
    ASSERT_TRUE(drive.start());
    SettingsActions actions(*drive.state, drive.store, noKeys());
    // The outer optional tells whether the callback has run, the inner one holds the refusal. A
    // sign-out that worked gives a set outer value with an empty inner one, which a single
    // optional could not tell from no answer yet.
    std::optional<std::optional<std::string>> outcome;
    actions.signOut([&](std::optional<std::string> refused) { outcome = refused; });
    ASSERT_TRUE(drive.main.runUntil([&] { return outcome.has_value(); },
                                    std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    EXPECT_FALSE(*outcome);
    // By the time the callback reports success the drive must already be unmounted.
    EXPECT_FALSE(drive.state->isMounted());
    EXPECT_TRUE(drive.store.stored.userEmail.empty());
    EXPECT_TRUE(drive.store.stored.bucketName.empty());
    // The access key stays in the store, so signing out does not cost the person their
    // credentials.
    EXPECT_EQ(drive.store.stored.accessKeyId, stored.accessKeyId);
}

}  // namespace
}  // namespace velmora
