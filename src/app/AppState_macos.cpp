/*
 * Defines the macOS mounting message, which names the volume under /Volumes.
 */
#include "app/AppState.h"

namespace velmora::app {

const char* const AppState::kMountingMessage = "Mounting /Volumes/Velmora...";

}  // namespace velmora::app
