/*
 * Places the launch agent in the user's own LaunchAgents folder, which launchd reads at login.
 */
#include "ui/LoginItem.h"

#include "core/util/Paths.h"

namespace velmora::ui {

LoginItem LoginItem::forThisPlatform() {
    return LoginItem(paths::homeDirectory() / "Library/LaunchAgents" / "com.velmora.drive.plist", launchAgentText());
}

}  // namespace velmora::ui
