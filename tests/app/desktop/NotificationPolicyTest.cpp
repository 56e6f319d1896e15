/*
 * Checks when a drive's troubles become notices to the user and what these say. NotificationPolicy
 * is shown a report and the pending uploads again and again, compares them with what it saw before
 * and returns the notices that are due. Its answers depend on the earlier calls, so the order of
 * the looks within a test matters. Time comes from a clock the tests move by hand, so hours pass
 * without waiting.
 */
#include "app/NotificationPolicy.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using app::Notice;
using app::NotificationPolicy;
using app::PendingUploads;
using namespace std::chrono_literals;

// Time stands still until a test adds to `now`.
struct ManualClock {
    NotificationPolicy::Clock::time_point now{};
    // The returned function reads `now` through this object at each call, so moving the clock
    // reaches policies that already exist. The clock must therefore outlive them.
    std::function<NotificationPolicy::Clock::time_point()> function() {
        return [this] { return now; };
    }
};

// Reduces notices to their titles, so an empty list and the expected titles compare directly;
// bodies are checked separately.
std::vector<std::string> summaries(const std::vector<Notice>& notices) {
    std::vector<std::string> out;
    for (const Notice& n : notices) out.push_back(n.summary);
    return out;
}

// Gives every save 1000 bytes. Changing `bytesDone` between two looks is how a test says that
// uploads moved.
PendingUploads pending(std::uint64_t count, std::uint64_t bytesDone = 0) {
    PendingUploads p;
    p.count = count;
    p.bytes = 1000 * count;
    p.bytesDone = bytesDone;
    return p;
}

TEST(NotificationPolicy, FailingUploadsAreToldOnceAfterTheThresholdAndAgainOnlyAfterTheyMoved) {
    ManualClock clock;
    NotificationPolicy policy(clock.function(), 3min);
    drive::DriveReport failing;
    failing.lastProblem = "The bucket refused the credentials (403)";
    const std::vector<std::string> none;
    const std::vector<std::string> told{"Velmora cannot upload"};

    // The first look at the trouble starts the three minutes and tells nothing yet.
    EXPECT_EQ(summaries(policy.observe(failing, pending(2))), none);
    // One second short of the threshold. The second added next brings it to exactly three minutes,
    // which is already enough.
    clock.now += 2min + 59s;
    EXPECT_EQ(summaries(policy.observe(failing, pending(2))), none);
    clock.now += 1s;
    auto notices = policy.observe(failing, pending(2));
    // Must be fatal, because the lines below index the first notice.
    ASSERT_EQ(summaries(notices), told);
    EXPECT_NE(notices[0].body.find("The bucket refused the credentials (403)"), std::string::npos);
    EXPECT_NE(notices[0].body.find("2 saves wait"), std::string::npos);
    clock.now += 10min;
    EXPECT_EQ(summaries(policy.observe(failing, pending(2))), none) << "once per stretch of trouble";

    // Uploads moved: the clock starts again.
    EXPECT_EQ(summaries(policy.observe(failing, pending(2, 500))), none);
    // Measured from the look that saw 500 bytes sent, not from the start of the trouble. Progress
    // also lifts the once-only rule, so the same title comes again.
    clock.now += 3min;
    EXPECT_EQ(summaries(policy.observe(failing, pending(2, 500))), told);

    // Nothing pending, or no problem: no trouble, whatever the time.
    NotificationPolicy quiet(clock.function(), 3min);
    drive::DriveReport fine;
    EXPECT_EQ(summaries(quiet.observe(failing, pending(0))), none);
    EXPECT_EQ(summaries(quiet.observe(fine, pending(3))), none);
    // Far beyond the threshold, so silence here cannot be a matter of time.
    clock.now += 1h;
    EXPECT_EQ(summaries(quiet.observe(failing, pending(0))), none);
    EXPECT_EQ(summaries(quiet.observe(fine, pending(3))), none);

    // Offline counts as a problem.
    drive::DriveReport offline;
    // No problem text is set; the offline flag alone starts the count. The three minutes run from
    // the next look, as the quiet hour before does not count towards them.
    offline.offline = true;
    EXPECT_EQ(summaries(quiet.observe(offline, pending(1))), none);
    clock.now += 3min;
    EXPECT_EQ(summaries(quiet.observe(offline, pending(1))), told);
}

// The notice says what the tray's menu says of the same drive.
TEST(NotificationPolicy, TheFailingNoticeSaysWhatTheTraySays) {
    ManualClock clock;
    NotificationPolicy policy(clock.function(), 3min);
    app::DriveFacts facts;
    facts.driveRuns = true;
    facts.uploadsRun = true;
    facts.saves = pending(2);
    // The two texts differ on purpose. Without a summary the test above finds lastProblem in the
    // body; with one, the body has to be exactly the headline and the saves line.
    facts.report.lastProblem = "The bucket refused the credentials (403)";
    facts.report.lastError = "The secret access key is wrong (SignatureDoesNotMatch): check it";
    const app::DriveSummary summary = app::summarize(facts);
    ASSERT_EQ(summary.phase, app::DrivePhase::failing);
    EXPECT_TRUE(policy.observe(facts.report, facts.saves, summary).empty());
    clock.now += 3min;
    auto notices = policy.observe(facts.report, facts.saves, summary);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].body, app::headline(summary) + "\n" + app::savesLine(summary));
}

TEST(NotificationPolicy, NewConflictCopiesAndGrowingUnreadableFilesAreToldOnce) {
    ManualClock clock;
    // The clock is never moved in this test: conflict copies and unreadable files are told at
    // once, without a waiting time.
    NotificationPolicy policy(clock.function());
    drive::DriveReport report;
    EXPECT_TRUE(policy.observe(report, {}).empty());

    report.conflictCopies = {"/Notes (conflict 2026-12-15).txt"};
    auto first = policy.observe(report, {});
    ASSERT_EQ(summaries(first), std::vector<std::string>{"Conflict copy made"});
    EXPECT_NE(first[0].body.find("/Notes (conflict 2026-12-15).txt"), std::string::npos);
    EXPECT_TRUE(policy.observe(report, {}).empty());
    // The list now holds three copies, but one was told before, so the notice speaks of 2 files
    // and its title turns plural.
    report.conflictCopies.push_back("/a (conflict).txt");
    report.conflictCopies.push_back("/b (conflict).txt");
    auto two = policy.observe(report, {});
    ASSERT_EQ(summaries(two), std::vector<std::string>{"Conflict copies made"});
    EXPECT_NE(two[0].body.find("2 files"), std::string::npos);

    report.filesWithoutKey = 1;
    auto unreadable = policy.observe(report, {});
    ASSERT_EQ(summaries(unreadable), std::vector<std::string>{"Files cannot be opened"});
    EXPECT_NE(unreadable[0].body.find("1 file cannot"), std::string::npos);
    EXPECT_TRUE(policy.observe(report, {}).empty());
    // Growth from 1 to 4 is news again, whereas the unchanged 1 just before was not.
    report.filesWithoutKey = 4;
    EXPECT_EQ(summaries(policy.observe(report, {})), std::vector<std::string>{"Files cannot be opened"});
    // A restarted drive counts from zero again; only growth beyond the last look is told.
    report.filesWithoutKey = 0;
    // The drop itself is silent but lowers the mark to 0. Otherwise the 1 that follows would be
    // measured against 4 and go untold.
    EXPECT_TRUE(policy.observe(report, {}).empty());
    report.filesWithoutKey = 1;
    EXPECT_EQ(summaries(policy.observe(report, {})), std::vector<std::string>{"Files cannot be opened"});
}

}  // namespace
}  // namespace velmora
