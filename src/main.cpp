#include <sys/resource.h>

#include <cstdlib>

#include "app/CommandLine.h"
#include "app/LogSetup.h"

#ifdef VELMORA_HAVE_UI
#include "ui/DesktopApplication.h"
#endif

namespace {

// The drive keeps a descriptor per connection, cached file and spooled body; the usual soft limit
// of 1024 is reached by a busy file manager long before the hard limit. Raised once, before any
// thread starts. A failure leaves the limit as it was.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

#ifdef VELMORA_HAVE_UI
// A graphical session the window and the tray can be shown on (or a Qt platform chosen by hand).
bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && value[0] != '\0') return true;
    }
    return false;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
    // With no arguments, the desktop (tray) application where there is a display to show it on;
    // otherwise (and always without arguments elsewhere) how to use the command line.
    if (argc <= 1) {
#ifdef VELMORA_HAVE_UI
        if (hasDisplay()) {
            velmora::app::startLogging();
            return velmora::ui::runDesktopApplication(argc, argv);
        }
#endif
        return velmora::app::runCommandLine(argc, argv);
    }
    return velmora::app::runCommandLine(argc, argv);
}
