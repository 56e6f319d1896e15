#pragma once

namespace velmora::ui {

// Runs the tray application on Qt's event loop until it quits; returns the exit code.
int runDesktopApplication(int argc, char** argv);

}  // namespace velmora::ui
