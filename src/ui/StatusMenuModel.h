#pragma once

#include <QString>
#include <vector>

#include "core/config/VelmoraConfig.h"
#include "core/drive/DriveState.h"

namespace velmora::ui {

// What the status item shows, decided from the drive's state alone so it can be checked without
// a display. Plain values; any thread.

enum class MenuAction { search, openFinder, account, feedback, settings, quit, login };

// One row of the status menu: a separator, or a command with its title, shortcut (portable text
// form of QKeySequence; empty for none), icon name in our resources and the icon's description.
struct MenuEntry {
    bool separator = false;
    QString title;
    QString shortcut;
    QString icon;
    QString iconDescription;
    MenuAction action = MenuAction::quit;
};

// The status item's own icon.
struct StatusIcon {
    QString symbol;       // resource icon name, after the symbol it stands for
    QString description;  // tooltip / accessible text
    friend bool operator==(const StatusIcon&, const StatusIcon&) = default;
};

class StatusMenuModel {
public:
    // Signed in: the e-mail address, trimmed of white space at both ends, is not empty.
    static bool isSignedIn(const std::string& userEmail);
    // The menu's rows for a signed-in user or for one who is not.
    static std::vector<MenuEntry> entries(bool signedIn);
    // Tested in order: not signed in, mounted, connecting, otherwise.
    static StatusIcon icon(bool signedIn, bool isMounted, bool isConnecting);
    // The icon shown before the first menu build.
    static StatusIcon initialIcon();
    // The tooltip: "Velmora — uploading N files" while uploads are pending, else the icon's
    // description; below it a line each for offline, saves waiting for other buckets, the latest
    // conflict copy, the re-encryption of the bucket, files no key opens and files waiting to be
    // encrypted.
    static QString toolTip(const StatusIcon& icon, std::uint64_t pendingUploads,
                           const drive::DriveReport& report = {});
};

}  // namespace velmora::ui
