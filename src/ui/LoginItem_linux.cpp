#include "ui/LoginItem.h"

#include "core/util/Paths.h"

namespace velmora::ui {

LoginItem LoginItem::forThisPlatform() {
    // configDirectory() is $XDG_CONFIG_HOME/Velmora; the autostart folder sits beside it.
    return LoginItem(paths::configDirectory().parent_path() / "autostart" / "com.velmora.drive.desktop",
                     autostartEntryText());
}

}  // namespace velmora::ui
