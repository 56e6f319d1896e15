#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/DriveServices.h"
#include "app/DriveStatusModel.h"
#include "app/MenuForm.h"
#include "core/config/VelmoraConfig.h"
#include "core/drive/DriveState.h"

namespace velmora::ui {

// What the status item shows, decided from the drive's state alone so it can be checked without
// a display (the rows themselves come from app::menuForm). Plain values; any thread.

using MenuAction = app::MenuCommand;

// One row of the status menu: a separator, a line of text, or a command with its title, icon
// name in our resources and the icon's description.
struct MenuEntry {
    bool separator = false;
    bool text = false;
    QString title;
    QString icon;
    MenuAction action = MenuAction::quit;
};

// The status item's own icon.
struct StatusIcon {
    QString symbol;       // resource icon name, after the symbol it stands for
    QString description;  // accessible text
    friend bool operator==(const StatusIcon&, const StatusIcon&) = default;
};

// The drive as the status item shows it: this program's own, or the user service's read from
// its status file, summarized (app::summarize) with the drive's report beside it.
struct DriveSnapshot {
    app::DriveState state = app::DriveState::notSetUp;
    app::DriveSummary summary;
    drive::DriveReport report;
};

class StatusMenuModel {
public:
    // Signed in: the e-mail address, trimmed of white space at both ends, is not empty.
    static bool isSignedIn(const std::string& userEmail);
    // Signed in; else a bucket of one's own when any of its settings is there; else signed out.
    static app::AccountState accountState(const config::VelmoraConfig& config);
    // This program's drive: mounted, connecting, a bucket set up, or none.
    static app::DriveState driveState(const config::VelmoraConfig& config, bool isMounted, bool isConnecting);
    // The user service's drive from its status file (nothing: the file is missing, so none runs).
    static app::DriveState serviceDriveState(bool statusFound, bool isMounted);
    static std::vector<MenuEntry> entries(const app::MenuForm& form);
    static StatusIcon icon(const app::MenuForm& form);
    // The icon shown before the first menu build.
    static StatusIcon initialIcon();
    // The tooltip: "Velmora", the summary's headline and saves line, then a line each for what the
    // headline did not say already (offline, a passphrase that opens nothing, a service that does
    // not check versions), saves waiting for other buckets, the latest conflict copy, the
    // re-encryption of the bucket, files no key opens, files waiting to be encrypted and saves the
    // bucket refused.
    static QString toolTip(const app::DriveSummary& summary, const drive::DriveReport& report = {},
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
};

}  // namespace velmora::ui
