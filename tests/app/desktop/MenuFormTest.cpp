/*
 * Checks the tray menu that menuForm() builds from an account state, a drive state and a drive
 * summary. Account and drive state decide which commands appear, while the summary supplies the
 * text lines, the icon and its description. The rows are flattened into short words, so a whole
 * menu, its order and its separators included, is compared in one step. A second test looks at
 * files being uploaded and at the command behind each title.
 */
#include "app/MenuForm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using app::AccountState;
using app::DriveState;
using app::MenuCommand;
using app::MenuRow;

// The rows as short words: commands by title, text lines in brackets, separators as "---".
std::vector<std::string> describe(const std::vector<MenuRow>& rows) {
    std::vector<std::string> out;
    for (const MenuRow& row : rows) {
        // There is no default branch, so a compiler that checks switches over enums can point out
        // a newly added kind. Without a case of its own such a row would be missing from the
        // result.
        switch (row.kind) {
            case MenuRow::Kind::command:
                out.push_back(row.title);
                break;
            case MenuRow::Kind::text:
                out.push_back("[" + row.title + "]");
                break;
            case MenuRow::Kind::separator:
                out.push_back("---");
                break;
        }
    }
    return out;
}

// A summary whose headline is "State" and whose saves line is "Saved" or empty.
app::DriveSummary summaryOf(app::DrivePhase phase) {
    // Pending work stays at its default, so nothing waits in these summaries.
    app::DriveSummary summary;
    summary.phase = phase;
    // Status message and reason hold the same word, so the expected headline is that word behind
    // the prefix of the phase, if it has one, such as "Uploads failing: State". Offline differs:
    // no start time is set, and the line gives none.
    summary.statusMessage = "State";
    summary.why = "State";
    return summary;
}

TEST(MenuForm, EveryAccountAndDriveStateHasItsRowsAndIcon) {
    using S = std::vector<std::string>;
    using P = app::DrivePhase;
    // The phase is given apart from the drive state because one drive state can go with several
    // phases: a running drive may be connected, offline, failing or unsupported. Its rows then
    // differ in the headline alone, not in the commands.
    struct Case {
        AccountState account;
        DriveState drive;
        P phase;
        const char* icon;
        S rows;
    };
    const AccountState out = AccountState::signedOut;
    const AccountState in = AccountState::signedIn;
    const AccountState own = AccountState::ownBucket;
    // Expected wherever the drive is set up; the menus of a drive that is not set up leave this
    // line out.
    const std::string saved = "[All changes saved to the bucket]";
    // Some differences between rows are easy to miss. The title is "Open in Files" for a signed-in
    // account and "Open Velmora" for an own bucket. A stopped drive offers both opening and
    // "Start", whereas a stopped service has no open command and puts "Start the Service" further
    // down. "Recently Deleted..." is absent until the drive is set up.
    const Case cases[] = {
        {out,
         DriveState::notSetUp,
         P::notSetUp,
         "externaldrive.badge.xmark",
         {"[Not set up: State]", "---", "Log In...", "---", "Settings...", "Quit Velmora"}},
        // A bucket of one's own, no account: no account items, the drive shows as connected.
        {own,
         DriveState::running,
         P::connected,
         "externaldrive.badge.checkmark",
         {"Open Velmora", "[State]", saved, "---", "Recently Deleted...", "Settings...", "Quit Velmora"}},
        {own,
         DriveState::running,
         P::offline,
         "externaldrive.badge.offline",
         {"Open Velmora", "[Offline: the bucket cannot be reached]", saved, "---", "Recently Deleted...", "Settings...",
          "Quit Velmora"}},
        {own,
         DriveState::running,
         P::failing,
         "externaldrive.badge.exclamationmark",
         {"Open Velmora", "[Uploads failing: State]", saved, "---", "Recently Deleted...", "Settings...",
          "Quit Velmora"}},
        {own,
         DriveState::running,
         P::unsupported,
         "externaldrive.badge.info",
         {"Open Velmora", "[State]", saved, "---", "Recently Deleted...", "Settings...", "Quit Velmora"}},
        // Stopped (after `velmora unmount`, or a start that failed): "Start" brings it back.
        {own,
         DriveState::stopped,
         P::stopped,
         "externaldrive",
         {"Open Velmora", "Start", "[Not connected: State]", saved, "---", "Recently Deleted...", "Settings...",
          "Quit Velmora"}},
        {own,
         DriveState::connecting,
         P::starting,
         "arrow.triangle.2.circlepath.circle",
         {"Open Velmora", "[State]", saved, "---", "Recently Deleted...", "Settings...", "Quit Velmora"}},
        {in,
         DriveState::running,
         P::connected,
         "externaldrive.badge.checkmark",
         {"Open in Files", "[State]", saved, "---", "Your Account", "Send Feedback", "---", "Recently Deleted...",
          "Settings...", "Quit Velmora"}},
        {in,
         DriveState::notSetUp,
         P::notSetUp,
         "externaldrive.badge.xmark",
         {"[Not set up: State]", "---", "Your Account", "Send Feedback", "---", "Settings...", "Quit Velmora"}},
        {own,
         DriveState::serviceRunning,
         P::connected,
         "externaldrive.badge.checkmark",
         {"Open Velmora", "[State]", saved, "---", "Stop the Service", "Recently Deleted...", "Settings...",
          "Quit Velmora"}},
        {in,
         DriveState::serviceStopped,
         P::stopped,
         "externaldrive",
         {"[Not connected: State]", saved, "---", "Your Account", "Send Feedback", "---", "Start the Service",
          "Recently Deleted...", "Settings...", "Quit Velmora"}},
    };
    for (const Case& c : cases) {
        auto form = app::menuForm(c.account, c.drive, summaryOf(c.phase), {});
        EXPECT_EQ(describe(form.rows), c.rows) << static_cast<int>(c.account) << "/" << static_cast<int>(c.drive);
        EXPECT_EQ(form.icon, c.icon) << static_cast<int>(c.account) << "/" << static_cast<int>(c.drive);
        // The check above pins the icon by its literal name; this one ties the menu to the
        // function that other displays use, so the two cannot drift apart.
        EXPECT_EQ(form.icon, app::iconName(summaryOf(c.phase)));
        EXPECT_EQ(form.description, app::iconDescription(summaryOf(c.phase)));
    }
}

TEST(MenuForm, UploadsInFlightFollowTheStateLinesAndCommandsCarryTheirActions) {
    app::DriveSummary summary = summaryOf(app::DrivePhase::connected);
    summary.uploadsRun = true;
    // The totals agree with the two files listed below: 2 MB + 5 MB = 7 MB in all, and 1 MB + 0 =
    // 1 MB sent. A shift by 20 multiplies by 1,048,576.
    summary.pending.count = 2;
    summary.pending.bytes = 7 << 20;
    summary.pending.bytesDone = 1 << 20;
    // Each entry holds the path, the bytes sent and the full size. The menu shows just the last
    // part of the path, so "docs/a.txt" becomes "a.txt".
    summary.pending.uploading = {{"docs/a.txt", 1 << 20, 2 << 20}, {"b.txt", 0, 5 << 20}};
    // Signed out with a running drive is a combination the table above lacks: "Log In..." stands
    // next to the full set of drive rows.
    auto form = app::menuForm(AccountState::signedOut, DriveState::running, summary);
    EXPECT_EQ(describe(form.rows),
              (std::vector<std::string>{"Open Velmora", "[State]", "[" + app::savesLine(summary) + "]",
                                        "[a.txt \u2014 1.0 MB of 2.0 MB]", "[b.txt \u2014 0 B of 5.0 MB]", "---",
                                        "Log In...", "---", "Recently Deleted...", "Settings...", "Quit Velmora"}));
    // Text and separator rows are left out, so the list holds the actions in menu order and can be
    // compared with the titles above.
    std::vector<MenuCommand> commands;
    for (const MenuRow& row : form.rows) {
        if (row.kind == MenuRow::Kind::command) commands.push_back(row.command);
    }
    EXPECT_EQ(commands,
              (std::vector<MenuCommand>{MenuCommand::openDrive, MenuCommand::login, MenuCommand::recentlyDeleted,
                                        MenuCommand::settings, MenuCommand::quit}));
    auto stopped = app::menuForm(AccountState::ownBucket, DriveState::stopped, summaryOf(app::DrivePhase::stopped));
    // Index 1 is "Start", right behind the command that opens the drive.
    EXPECT_EQ(stopped.rows[1].command, MenuCommand::startDrive);
    auto service =
        app::menuForm(AccountState::signedIn, DriveState::serviceRunning, summaryOf(app::DrivePhase::connected));
    EXPECT_EQ(service.rows[0].command, MenuCommand::openDrive);
    // Counted from the end, where the last four rows are stopping the service, the deleted files,
    // the settings and quitting. The account rows above them therefore do not shift the index.
    EXPECT_EQ(service.rows[service.rows.size() - 4].command, MenuCommand::stopService);
}

}  // namespace
}  // namespace velmora
