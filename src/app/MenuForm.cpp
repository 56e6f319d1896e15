/*
 * Builds what the status item shows as plain data, from the account state, the drive state and the
 * drive's summary. Rows are appended in display order, so the order of the statements in
 * menuForm() is the order of the menu. The two states decide which commands appear, while the
 * icon, its description and the text lines come from the summary. Nothing is carried out here: a
 * command row only names its MenuCommand.
 */
#include "app/MenuForm.h"

#include "app/ActivityText.h"

namespace velmora::app {
namespace {

MenuRow command(std::string title, MenuCommand which, std::string icon) {
    return {MenuRow::Kind::command, std::move(title), which, std::move(icon)};
}

// The quit command is a mere filler in a text row, the same as MenuRow's default. Code that reacts
// to a row has to look at its kind before its command.
MenuRow text(std::string title) { return {MenuRow::Kind::text, std::move(title), MenuCommand::quit, {}}; }

MenuRow separator() { return {}; }

#ifdef __APPLE__
constexpr const char* kOpenSignedIn = "Open in Finder";
#else
constexpr const char* kOpenSignedIn = "Open in Files";
#endif

}  // namespace

MenuForm menuForm(AccountState account, DriveState drive, const DriveSummary& summary,
                  std::chrono::system_clock::time_point now) {
    const bool signedIn = account == AccountState::signedIn;
    MenuForm form;
    form.icon = iconName(summary);
    form.description = iconDescription(summary);

    // Open: a drive that runs, or one this program can start (opening starts it).
    const bool canOpen = drive == DriveState::running || drive == DriveState::serviceRunning ||
                         drive == DriveState::connecting || drive == DriveState::stopped;
    std::vector<MenuRow>& rows = form.rows;
    // Left out for notSetUp and serviceStopped: neither has a running drive nor one that opening
    // would start.
    if (canOpen) rows.push_back(command(signedIn ? kOpenSignedIn : "Open Velmora", MenuCommand::openDrive, "folder"));
    if (drive == DriveState::stopped) rows.push_back(command("Start", MenuCommand::startDrive, "externaldrive"));
    rows.push_back(text(headline(summary, now)));
    if (std::string saves = savesLine(summary); !saves.empty()) rows.push_back(text(saves));
    if (summary.uploadsRun) {
        for (const std::string& line : uploadingLines(summary.pending)) rows.push_back(text(line));
    }
    rows.push_back(separator());

    if (signedIn) {
        rows.push_back(command("Your Account", MenuCommand::account, "person.crop.circle"));
        rows.push_back(command("Send Feedback", MenuCommand::feedback, "bubble.left.and.bubble.right"));
        rows.push_back(separator());
    } else if (account == AccountState::signedOut) {
        // With ownBucket neither branch runs, so its separator is left out too and no two
        // separators follow each other.
        rows.push_back(command("Log In...", MenuCommand::login, "arrow.right.circle"));
        rows.push_back(separator());
    }
    if (drive == DriveState::serviceRunning) {
        rows.push_back(command("Stop the Service", MenuCommand::stopService, "xmark.circle.fill"));
    } else if (drive == DriveState::serviceStopped) {
        rows.push_back(command("Start the Service", MenuCommand::startService, "externaldrive"));
    }
    // What deletes removed, kept in the bucket: there is none to look in without one.
    if (drive != DriveState::notSetUp)
        rows.push_back(
            command("Recently Deleted...", MenuCommand::recentlyDeleted, "tray.arrow.triangle.2.circlepath.circle"));
    rows.push_back(command("Settings...", MenuCommand::settings, "gearshape"));
    rows.push_back(command("Quit Velmora", MenuCommand::quit, "power"));
    return form;
}

}  // namespace velmora::app
