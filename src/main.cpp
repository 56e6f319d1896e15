#include <sys/resource.h>

#include "app/CommandLine.h"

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

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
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
