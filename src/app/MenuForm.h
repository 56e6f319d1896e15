#pragma once

#include <string>
#include <vector>

namespace velmora::app {

// Whether someone is signed in to the account service on this computer.
enum class AccountState { signedOut, signedIn };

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

// The status item for an account state and a drive state, with the drive's state line (under the
// open command) and the uploads in flight, a line each. The icon follows the drive, not the
// account: a drive that runs shows as connected whether or not anyone is signed in. Plain
// function; any thread.
MenuForm menuForm(AccountState account, DriveState drive, const std::string& stateLine,
                  const std::vector<std::string>& uploading = {});

}  // namespace velmora::app
