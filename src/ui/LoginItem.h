#pragma once

#include <QByteArray>
#include <filesystem>

namespace velmora::ui {

// "Open Velmora when you log in": one file whose presence is the whole setting. On Linux the XDG
// autostart entry $XDG_CONFIG_HOME/autostart/com.velmora.drive.desktop; on macOS the launch
// agent ~/Library/LaunchAgents/com.velmora.drive.plist. Main thread; failures are ignored (the
// switch reads the file's real presence back).
class LoginItem {
public:
    // The launch-agent property list (453 bytes, no line break at the end).
    static QByteArray launchAgentText();
    // The XDG autostart entry, starting `velmora`.
    static QByteArray autostartEntryText();

    // The file and text of this platform.
    static LoginItem forThisPlatform();

    LoginItem(std::filesystem::path file, QByteArray content) : file_(std::move(file)), content_(std::move(content)) {}

    const std::filesystem::path& file() const { return file_; }
    bool isEnabled() const;
    // true: creates the folder (with missing parents) and writes the file atomically; false:
    // removes the file only, never the folder.
    void setEnabled(bool enabled) const;

private:
    std::filesystem::path file_;
    QByteArray content_;
};

}  // namespace velmora::ui
