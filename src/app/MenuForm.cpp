#include "app/MenuForm.h"

namespace velmora::app {
namespace {

MenuRow command(std::string title, MenuCommand which, std::string icon) {
    return {MenuRow::Kind::command, std::move(title), which, std::move(icon)};
}

MenuRow text(std::string title) { return {MenuRow::Kind::text, std::move(title), MenuCommand::quit, {}}; }

MenuRow separator() { return {}; }

#ifdef __APPLE__
constexpr const char* kOpenSignedIn = "Open in Finder";
#else
constexpr const char* kOpenSignedIn = "Open in Files";
#endif

}  // namespace

MenuForm menuForm(AccountState account, DriveState drive, const std::string& stateLine,
                  const std::vector<std::string>& uploading) {
    const bool signedIn = account == AccountState::signedIn;
    MenuForm form;
    switch (drive) {
        case DriveState::running:
        case DriveState::serviceRunning:
            form.icon = "externaldrive.badge.checkmark";
            form.description = "Velmora";
            break;
        case DriveState::connecting:
            form.icon = "arrow.triangle.2.circlepath.circle";
            form.description = "Velmora: Connecting";
            break;
        case DriveState::notSetUp:
            form.icon = "externaldrive.badge.xmark";
            form.description = signedIn ? "Velmora: No Bucket" : "Velmora: Not Set Up";
            break;
        case DriveState::stopped:
        case DriveState::serviceStopped:
            form.icon = "externaldrive";
            form.description = "Velmora: Not Connected";
            break;
    }

    // Open: a drive that runs, or one this program can start (opening starts it).
    const bool canOpen = drive == DriveState::running || drive == DriveState::serviceRunning ||
                         drive == DriveState::connecting || drive == DriveState::stopped;
    std::vector<MenuRow>& rows = form.rows;
    if (canOpen) rows.push_back(command(signedIn ? kOpenSignedIn : "Open Velmora", MenuCommand::openDrive, "folder"));
    if (!stateLine.empty()) rows.push_back(text(stateLine));
    for (const std::string& line : uploading) rows.push_back(text(line));
    if (!rows.empty()) rows.push_back(separator());

    if (signedIn) {
        rows.push_back(command("Your Account", MenuCommand::account, "person.crop.circle"));
        rows.push_back(command("Send Feedback", MenuCommand::feedback, "bubble.left.and.bubble.right"));
    } else {
        rows.push_back(command("Log In...", MenuCommand::login, "arrow.right.circle"));
    }
    rows.push_back(separator());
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
