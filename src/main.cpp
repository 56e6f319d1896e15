#include "app/CommandLine.h"

#ifdef VELMORA_HAVE_UI
#include "ui/DesktopApplication.h"
#endif

int main(int argc, char** argv) {
    // With no arguments, the desktop (tray) application; otherwise the command line.
    if (argc <= 1) {
#ifdef VELMORA_HAVE_UI
        return velmora::ui::runDesktopApplication(argc, argv);
#else
        return velmora::app::runCommandLine(argc, argv);
#endif
    }
    return velmora::app::runCommandLine(argc, argv);
}
