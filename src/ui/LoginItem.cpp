/*
 * Switches starting at login on and off by writing or deleting one file, and holds the texts for
 * both platforms. The object carries only a path and a content, so the same code serves either
 * system; nothing is cached, and the state is read from disk at each query.
 */
#include "ui/LoginItem.h"

#include <system_error>

#include "core/util/FileIO.h"

namespace velmora::ui {

// RunAtLoad starts the program when launchd loads the agent at login; KeepAlive false keeps
// launchd from starting it again after the user quits.
QByteArray LoginItem::launchAgentText() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "    <key>Label</key>\n"
           "    <string>com.velmora.drive</string>\n"
           "    <key>ProgramArguments</key>\n"
           "    <array>\n"
           "        <string>/Applications/Velmora.app/Contents/MacOS/Velmora</string>\n"
           "    </array>\n"
           "    <key>RunAtLoad</key>\n"
           "    <true/>\n"
           "    <key>KeepAlive</key>\n"
           "    <false/>\n"
           "</dict>\n"
           "</plist>";
}

QByteArray LoginItem::autostartEntryText() {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velmora\n"
           "Comment=Your private cloud drive\n"
           "Exec=velmora\n"
           "Icon=com.velmora.drive\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool LoginItem::isEnabled() const {
    // With an error code the check does not throw; a path that cannot be examined counts as
    // switched off.
    std::error_code error;
    return std::filesystem::exists(file_, error);
}

void LoginItem::setEnabled(bool enabled) const {
    std::error_code error;
    if (enabled) {
        std::filesystem::create_directories(file_.parent_path(), error);
        (void)fileio::writeFileAtomically(file_, content_.constData(), static_cast<std::size_t>(content_.size()), 0644);
    } else {
        // Removing a file that is not there is no error, so switching off twice is harmless.
        std::filesystem::remove(file_, error);
    }
}

}  // namespace velmora::ui
