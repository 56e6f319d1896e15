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

TEST(MenuForm, EveryAccountAndDriveStateHasItsRowsAndIcon) {
    using S = std::vector<std::string>;
    struct Case {
        AccountState account;
        DriveState drive;
        const char* icon;
        S rows;
    };
    const AccountState out = AccountState::signedOut;
    const AccountState in = AccountState::signedIn;
    const Case cases[] = {
        {out,
         DriveState::notSetUp,
         "externaldrive.badge.xmark",
         {"[State]", "---", "Log In...", "---", "Settings...", "Quit Velmora"}},
        // A bucket of one's own, no account: the drive shows as connected all the same.
        {out,
         DriveState::running,
         "externaldrive.badge.checkmark",
         {"Open Velmora", "[State]", "---", "Log In...", "---", "Recently Deleted...", "Settings...", "Quit Velmora"}},
        {out,
         DriveState::stopped,
         "externaldrive",
         {"Open Velmora", "[State]", "---", "Log In...", "---", "Recently Deleted...", "Settings...", "Quit Velmora"}},
        {out,
         DriveState::connecting,
         "arrow.triangle.2.circlepath.circle",
         {"Open Velmora", "[State]", "---", "Log In...", "---", "Recently Deleted...", "Settings...", "Quit Velmora"}},
        {in,
         DriveState::running,
         "externaldrive.badge.checkmark",
         {"Open in Files", "[State]", "---", "Your Account", "Send Feedback", "---", "Recently Deleted...",
          "Settings...", "Quit Velmora"}},
        {in,
         DriveState::notSetUp,
         "externaldrive.badge.xmark",
         {"[State]", "---", "Your Account", "Send Feedback", "---", "Settings...", "Quit Velmora"}},
        {out,
         DriveState::serviceRunning,
         "externaldrive.badge.checkmark",
         {"Open Velmora", "[State]", "---", "Log In...", "---", "Stop the Service", "Recently Deleted...",
          "Settings...", "Quit Velmora"}},
        {in,
         DriveState::serviceStopped,
         "externaldrive",
         {"[State]", "---", "Your Account", "Send Feedback", "---", "Start the Service", "Recently Deleted...",
          "Settings...", "Quit Velmora"}},
    };
    for (const Case& c : cases) {
        auto form = app::menuForm(c.account, c.drive, "State");
        EXPECT_EQ(describe(form.rows), c.rows) << static_cast<int>(c.account) << "/" << static_cast<int>(c.drive);
        EXPECT_EQ(form.icon, c.icon) << static_cast<int>(c.account) << "/" << static_cast<int>(c.drive);
    }
}

TEST(MenuForm, UploadsInFlightFollowTheStateLineAndCommandsCarryTheirActions) {
    auto form = app::menuForm(AccountState::signedOut, DriveState::running, "Uploading 2 files",
                              {"a.txt \u2014 1.0 MB of 2.0 MB", "b.txt \u2014 0 B of 5.0 MB"});
    EXPECT_EQ(describe(form.rows),
              (std::vector<std::string>{"Open Velmora", "[Uploading 2 files]", "[a.txt \u2014 1.0 MB of 2.0 MB]",
                                        "[b.txt \u2014 0 B of 5.0 MB]", "---", "Log In...", "---",
                                        "Recently Deleted...", "Settings...", "Quit Velmora"}));
    std::vector<MenuCommand> commands;
    for (const MenuRow& row : form.rows) {
        if (row.kind == MenuRow::Kind::command) commands.push_back(row.command);
    }
    EXPECT_EQ(commands,
              (std::vector<MenuCommand>{MenuCommand::openDrive, MenuCommand::login, MenuCommand::recentlyDeleted,
                                        MenuCommand::settings, MenuCommand::quit}));
    auto service = app::menuForm(AccountState::signedIn, DriveState::serviceRunning, "");
    EXPECT_EQ(service.rows[0].command, MenuCommand::openDrive);
    EXPECT_EQ(service.rows[service.rows.size() - 4].command, MenuCommand::stopService);
}

}  // namespace
}  // namespace velmora
