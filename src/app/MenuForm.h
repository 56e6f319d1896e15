#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/DriveStatusModel.h"

namespace velmora::app {

// Whether someone is signed in to the account service on this computer: signed in; a bucket of
// one's own and no account (no account items then); or neither (the log-in is the way in).
enum class AccountState { signedOut, signedIn, ownBucket };

// Where the drive the status item shows stands.
enum class DriveState {
    notSetUp,        // no bucket to connect to
    stopped,         // a bucket is set up; no drive runs (never started, stopped or failed)
    connecting,      // this program is starting it
    running,         // this program runs it and it is mounted
    serviceRunning,  // another instance (the user service) runs it; shown from its status file
    serviceStopped,  // the user service this program watches runs no drive
};

enum class MenuCommand {
    openDrive,
    startDrive,
    account,
    feedback,
    recentlyDeleted,
    settings,
    login,
    startService,
    stopService,
    quit
};

// One row of the status menu: a command, a line of text that does nothing, or a separator.
struct MenuRow {
    enum class Kind { command, text, separator };
    Kind kind = Kind::separator;
    std::string title;
    MenuCommand command = MenuCommand::quit;
    std::string icon;  // the icon's name in the program's resources; empty for none
    friend bool operator==(const MenuRow&, const MenuRow&) = default;
};

// What the status item shows: its icon, the icon's description and the menu's rows.
struct MenuForm {
    std::string icon;
    std::string description;
    std::vector<MenuRow> rows;
};

// The status item for an account state and a drive state: the icon and its description from the
// drive's summary (not the account: a drive that runs shows as connected whether or not anyone
// is signed in), and under the open command the summary's headline, what became of the saves and
// the uploads in flight, a line each. A drive that is set up and stopped offers "Start". Plain
// function; any thread.
MenuForm menuForm(AccountState account, DriveState drive, const DriveSummary& summary,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace velmora::app
