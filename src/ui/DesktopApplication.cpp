#include "ui/DesktopApplication.h"

#include <QApplication>
#include <cstdio>

namespace velmora::ui {

int runDesktopApplication(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Velmora");
    std::fprintf(stderr, "The desktop application is not available in this build yet; use 'velmora serve'.\n");
    return 2;
}

}  // namespace velmora::ui
