/*
 * Builds the log's settings from the configuration and starts logging with them. The same loader
 * serves the first setup and later changes of the configuration file, so both follow the same
 * rules.
 */
#include "app/LogSetup.h"

#include "app/PlainSettings.h"
#include "core/util/Paths.h"

namespace velmora::app {
namespace {

log::Settings storedLogSettings() {
    return logSettings(loadWithoutSecrets());
}

}  // namespace

log::Settings logSettings(const config::VelmoraConfig& config) {
    log::Settings settings;
    // A level that cannot be parsed falls back to info.
    settings.level = log::parseLevel(config.logLevel).value_or(log::Level::info);
    settings.file = paths::stateDirectory() / "velmora.log";
    settings.reportsDirectory = paths::stateDirectory() / "reports";
    settings.errorReports = config.errorReports;
    return settings;
}

void startLogging() {
    log::configure(storedLogSettings());
    log::watchSettings(config::VelmoraConfig::configURL(), storedLogSettings);
    log::installCrashHandler();
}

}  // namespace velmora::app
