#pragma once

#include "core/config/VelmoraConfig.h"
#include "core/util/Log.h"

namespace velmora::app {

// The log of a running drive: $XDG_STATE_HOME/Velmora/velmora.log (rotated at 5 MB, three old
// files kept), the level from the configuration's logLevel, and, with errorReports on, error and
// crash reports in $XDG_STATE_HOME/Velmora/reports.
log::Settings logSettings(const config::VelmoraConfig& config);

// Configures the log from the stored configuration (without reading any secret), follows later
// changes of config.json (the level and error reports chosen in the settings window) and
// installs the crash handler. For the processes that run the drive: `serve`, `mount` and the
// desktop application.
void startLogging();

}  // namespace velmora::app
