/*
 * Checks the wording and icons that describe a drive to its user. Hand-built DriveFacts go through
 * summarize(), and the headline, the saves line and the icon name are all derived from that one
 * summary, which keeps them consistent with each other. Further tests cover the reason a
 * configuration is not set up, the question asked on quitting and the counting of saves left in a
 * journal directory. The current time is passed in where a text depends on it, so results do not
 * vary with the moment of the run.
 */
#include "app/DriveStatusModel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/ActivityText.h"
#include "core/drive/KeyCheck.h"
#include "core/r2/ConditionalWriteSupport.h"
#include "support/TestEnvironment.h"

namespace velmora {
namespace {

using app::DriveFacts;
using app::DrivePhase;
using app::PendingUploads;
using Clock = std::chrono::system_clock;
// The 64-bit type carries over into products such as 300 * kMB.
constexpr std::uint64_t kMB = 1024 * 1024;  // as sizes are shown

// Builds the pending work by hand. `bytes` is the total of all saves and `done` the part of it
// already sent, while deletes are counted apart because they carry no bytes.
PendingUploads saves(std::uint64_t count, std::uint64_t bytes, std::uint64_t done = 0, std::uint64_t deletes = 0) {
    PendingUploads pending;
    pending.count = count;
    pending.bytes = bytes;
    pending.bytesDone = done;
    pending.deletes = deletes;
    return pending;
}

// Every state of the drive times the saves it holds: what the icon, the menu's first lines, the
// tooltip and `velmora status` are all made of.
TEST(DriveStatusModel, EveryDriveStateAndItsSavesSayTheSameEverywhere) {
    // Read once and used for both the facts and the expected text. A second reading could fall
    // into another minute and change the offline line.
    const Clock::time_point now = Clock::now();
    const Clock::time_point offlineSince = now - std::chrono::minutes(5);
    // Drive and uploads both run here. Cases below start from this and change the one fact they
    // are about.
    auto running = [](PendingUploads pending) {
        DriveFacts facts;
        facts.driveRuns = true;
        facts.uploadsRun = true;
        facts.statusMessage = "Connected to photos";
        facts.saves = pending;
        return facts;
    };
    // Leaves both running flags at their defaults; the pending work then stands for what the
    // journal still holds.
    auto stopped = [](PendingUploads journal, std::optional<std::string> error = std::nullopt) {
        DriveFacts facts;
        facts.saves = journal;
        facts.lastError = std::move(error);
        return facts;
    };
    DriveFacts notSetUp = stopped(saves(0, 0));
    notSetUp.notSetUp = "log in or bring your own bucket in Settings";
    DriveFacts notSetUpWithSaves = notSetUp;
    // Integer arithmetic for 28.6 MB: 28,600 * 1,048,576 / 1000 gives 29,989,273 bytes, which is
    // shown as 28.6 MB.
    notSetUpWithSaves.saves = saves(1, 28'600 * kMB / 1000);
    DriveFacts starting = stopped(saves(2, 14 * kMB));
    // The drive does not run yet, so this flag is what separates "starting" from "stopped". Its
    // status message becomes the headline.
    starting.starting = true;
    starting.statusMessage = "Connecting to R2...";
    DriveFacts offline = running(saves(2, 14 * kMB));
    offline.report.offline = true;
    offline.report.offlineSince = offlineSince;
    // No save at all, just one delete: a delete alone must be enough for the saves line to say
    // that something waits.
    DriveFacts offlineDeleting = running(saves(0, 0, 0, 1));
    offlineDeleting.report.offline = true;
    offlineDeleting.report.offlineSince = offlineSince;
    // Forms a pair with errorWithoutSaves below. A reported error makes the phase "failing" while
    // three saves wait, but with nothing pending the drive stays "connected" and the error is not
    // put in the headline.
    DriveFacts failing = running(saves(3, 3 * kMB));
    failing.report.lastError = "The secret access key is wrong (SignatureDoesNotMatch): check it";
    DriveFacts errorWithoutSaves = running(saves(0, 0));
    errorWithoutSaves.report.lastError = "A read failed";
    DriveFacts keyRefused = running(saves(1, kMB));
    // No error text is set: the refused key alone must lead to the failing phase, with KeyCheck's
    // own line as the reason.
    keyRefused.report.keyRefused = true;
    DriveFacts unchecked = running(saves(0, 0));
    unchecked.report.writesUnchecked = true;
    DriveFacts otherBucket = running(saves(0, 0));
    // This bucket has nothing pending, yet four saves wait for another one, so the line must not
    // claim that all changes are saved.
    otherBucket.report.waitingForOtherBuckets = {{"old", 4}};
    DriveFacts mountFailed = running(saves(2, 2 * kMB, kMB / 2));
    // Turns off the drive but not the uploads, as when the server is up and mounting failed. The
    // phase becomes "stopped", while the saves line still reports upload progress, here 0.5 of 2
    // MB.
    mountFailed.driveRuns = false;
    mountFailed.lastError = "Failed to mount drive: fusermount3 is missing";

    const std::string offlineText = app::offlineLine(offlineSince, now);
    struct Case {
        const char* name;
        DriveFacts facts;
        DrivePhase phase;
        std::string headline;
        std::string saves;
        std::string icon;
    };
    // Rows that differ in one fact show which fact decides. A stopped drive has the plain icon
    // with nothing journaled and the clock with two saves. A drive that is not set up keeps its
    // own icon and headline even with a save in the journal.
    const Case cases[] = {
        {"not set up", notSetUp, DrivePhase::notSetUp, "Not set up: log in or bring your own bucket in Settings", "",
         "externaldrive.badge.xmark"},
        {"not set up, a save journaled", notSetUpWithSaves, DrivePhase::notSetUp,
         "Not set up: log in or bring your own bucket in Settings",
         "1 save (28.6 MB) is not uploaded yet: it will upload at the next start", "externaldrive.badge.xmark"},
        {"stopped, nothing journaled", stopped(saves(0, 0)), DrivePhase::stopped, "Not connected",
         "All changes saved to the bucket", "externaldrive"},
        {"stopped, saves journaled", stopped(saves(2, 14 * kMB)), DrivePhase::stopped, "Not connected",
         "2 saves (14.0 MB) are not uploaded yet: they will upload at the next start", "externaldrive.badge.clock"},
        {"a start failed", stopped(saves(0, 0), "Connection failed: the bucket does not exist"), DrivePhase::stopped,
         "Not connected: Connection failed: the bucket does not exist", "All changes saved to the bucket",
         "externaldrive"},
        {"starting with saves journaled", starting, DrivePhase::starting, "Connecting to R2...",
         "2 saves (14.0 MB) wait for the drive to start", "arrow.triangle.2.circlepath.circle"},
        {"connected, nothing pending", running(saves(0, 0)), DrivePhase::connected, "Connected to photos",
         "All changes saved to the bucket", "externaldrive.badge.checkmark"},
        {"connected, uploading", running(saves(3, 300 * kMB, 120 * kMB)), DrivePhase::connected, "Connected to photos",
         app::activityLine(saves(3, 300 * kMB, 120 * kMB)), "externaldrive.badge.arrow.up"},
        // A delete the bucket has not carried out yet is no change saved either.
        {"connected, deleting", running(saves(0, 0, 0, 3)), DrivePhase::connected, "Connected to photos",
         "Deleting 3 files in the bucket", "externaldrive.badge.arrow.up"},
        {"connected, uploading and deleting", running(saves(1, kMB, 0, 2)), DrivePhase::connected,
         "Connected to photos", "Uploading 1 file \u2014 0 B of 1.0 MB; deleting 2 files",
         "externaldrive.badge.arrow.up"},
        {"stopped, saves and deletes journaled", stopped(saves(2, 14 * kMB, 0, 3)), DrivePhase::stopped,
         "Not connected", "2 saves (14.0 MB) and 3 deletes are not done in the bucket yet: they will be at the next start",
         "externaldrive.badge.clock"},
        {"offline, a delete waits", offlineDeleting, DrivePhase::offline, offlineText,
         "1 delete waits until the bucket can be reached", "externaldrive.badge.offline"},
        {"offline with saves", offline, DrivePhase::offline, offlineText,
         "2 saves (14.0 MB) wait until the bucket can be reached", "externaldrive.badge.offline"},
        {"uploads failing", failing, DrivePhase::failing,
         "Uploads failing: The secret access key is wrong (SignatureDoesNotMatch): check it",
         "3 saves (3.0 MB) wait for the upload to work", "externaldrive.badge.exclamationmark"},
        {"an error but nothing waits", errorWithoutSaves, DrivePhase::connected, "Connected to photos",
         "All changes saved to the bucket", "externaldrive.badge.checkmark"},
        {"a passphrase that opens nothing", keyRefused, DrivePhase::failing,
         std::string("Uploads failing: ") + drive::KeyCheck::kRefusedLine,
         "1 save (1.0 MB) waits for the upload to work", "externaldrive.badge.exclamationmark"},
        {"no versions checked on write", unchecked, DrivePhase::unsupported, r2::ConditionalWriteSupport::kStatusLine,
         "All changes saved to the bucket", "externaldrive.badge.info"},
        {"saves for another bucket", otherBucket, DrivePhase::connected, "Connected to photos",
         "Nothing waits for this bucket; 4 saves wait for another bucket", "externaldrive.badge.checkmark"},
        {"server runs, mount failed", mountFailed, DrivePhase::stopped,
         "Not connected: Failed to mount drive: fusermount3 is missing", app::activityLine(saves(2, 2 * kMB, kMB / 2)),
         "externaldrive.badge.clock"},
    };
    for (const Case& c : cases) {
        // Everything below is derived from this one summary, never from the facts again.
        const app::DriveSummary summary = app::summarize(c.facts);
        EXPECT_EQ(summary.phase, c.phase) << c.name;
        EXPECT_EQ(app::headline(summary, now), c.headline) << c.name;
        EXPECT_EQ(app::savesLine(summary), c.saves) << c.name;
        EXPECT_EQ(app::iconName(summary), c.icon) << c.name;
        // Nothing is ever said saved while anything waits, running or not.
        if (!c.facts.saves.none()) {
            EXPECT_EQ(app::savesLine(summary).find("saved"), std::string::npos) << c.name;
        }
    }
}

TEST(DriveStatusModel, NotSetUpSaysWhatIsMissingAndNamesTheEnvironmentVariableForTheSecret) {
    config::VelmoraConfig complete;
    complete.accountId = "acct";
    complete.accessKeyId = "key";
    complete.secretAccessKey = "secret";
    complete.bucketName = "bucket";
    // A complete configuration minus one field, so the reason can only be the secret.
    config::VelmoraConfig noSecret = complete;
    noSecret.secretAccessKey.clear();
    // The secret is absent here too; the flag alone changes the explanation from "not stored" to
    // "could not be read".
    config::VelmoraConfig unreadable = noSecret;
    unreadable.secretsUnavailable = true;
    config::VelmoraConfig partial;
    // Several fields are missing, and the reason names one of them, the account ID, so the user
    // gets one concrete next step.
    partial.bucketName = "bucket";
    config::VelmoraConfig account;
    // The spaces around the address are deliberate: it still counts as an account, whereas the
    // address made of nothing but spaces below counts as none.
    account.userEmail = " ann@example.org ";
    config::VelmoraConfig blankAccount;
    blankAccount.userEmail = "  ";

    EXPECT_EQ(app::notSetUpReason(complete), std::nullopt);
    EXPECT_EQ(app::notSetUpReason(account), std::nullopt);  // its bucket comes at the start
    // With nothing usable entered the advice is general; the partly filled configuration below
    // gets the missing field by name.
    EXPECT_EQ(app::notSetUpReason(blankAccount), "log in or bring your own bucket in Settings");
    EXPECT_EQ(app::notSetUpReason(partial),
              "accountId is missing: enter it in Settings or with `velmora config set accountId`");
    for (const auto& config : {noSecret, unreadable}) {
        auto why = app::notSetUpReason(config);
        // Has to be fatal, because the next line dereferences the reason.
        ASSERT_TRUE(why);
        EXPECT_NE(why->find("VELMORA_SECRET_ACCESS_KEY"), std::string::npos) << *why;
    }
    EXPECT_NE(app::notSetUpReason(unreadable)->find("keyring could not be read"), std::string::npos);
    EXPECT_NE(app::notSetUpReason(noSecret)->find("not stored here"), std::string::npos);
}

TEST(DriveStatusModel, TheQuitQuestionCountsTheSavesNotUploaded) {
    // No value means there is nothing to ask, so quitting needs no question.
    EXPECT_EQ(app::quitQuestion(saves(0, 0)), std::nullopt);
    EXPECT_EQ(app::quitQuestion(saves(2, 14 * kMB)),
              "2 saves (14.0 MB) are not uploaded yet: they will upload at the next start");
}

// The journal as the next start will see it: the newest save of each key, of every bucket.
TEST(DriveStatusModel, JournaledSavesCountTheNewestSaveOfEachKeyAndSkipUnreadableRecords) {
    auto dir = test::makeTempDirectory("journal");
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // flushed and closed before journaledSaves() reads it.
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
    // The four sizes differ, so the total in the end shows which records were counted.
    write("1.data", std::string(1000, 'a'));
    write("2.data", std::string(3000, 'b'));
    write("3.data", std::string(500, 'c'));
    write("4.data", std::string(700, 'd'));
    write("1.json", R"({"key":"a.txt","data":"1.data","sequence":1,"identity":"x"})");
    write("2.json", R"({"key":"a.txt","data":"2.data","sequence":2,"identity":"x"})");  // replaces 1
    // Same key as records 1 and 2 but another identity, so it neither replaces them nor is
    // replaced: the newest save is chosen per key and identity together.
    write("3.json", R"({"key":"a.txt","data":"3.data","sequence":3,"identity":"other"})");
    // Carries no identity and is counted all the same.
    write("4.json", R"({"key":"b.txt","data":"4.data","sequence":4})");
    write("5.json", R"({"key":"c.txt","data":"gone.data","sequence":5})");  // its content is gone
    // Not valid JSON: it is skipped and must not end the count of the others.
    write("6.json", "{not json");
    const PendingUploads pending = app::journaledSaves(dir);
    // Records 2, 3 and 4 remain: 1 is replaced by 2, 5 has lost its content and 6 cannot be
    // parsed. Their sizes add up to 3000 + 500 + 700 = 4200 bytes.
    EXPECT_EQ(pending.count, 3u);
    EXPECT_EQ(pending.bytes, 3000u + 500u + 700u);
    // A directory that does not exist counts as an empty journal.
    EXPECT_EQ(app::journaledSaves(dir / "missing").count, 0u);
}

}  // namespace
}  // namespace velmora
