#pragma once

#include "core/config/VelmoraConfig.h"

namespace velmora::app {

// The stored configuration without its secrets (they stay empty): for readers of settings such as
// the log level or the drive's icon, which must not wait on, or unlock, the secret store.
config::VelmoraConfig loadWithoutSecrets();

}  // namespace velmora::app
