#include "app/AppState.h"

namespace velmora::app {

// On Linux the volume is a GVfs mount named after the server's path, not a folder under /Volumes.
const char* const AppState::kMountingMessage = "Mounting Velmora...";

}  // namespace velmora::app
