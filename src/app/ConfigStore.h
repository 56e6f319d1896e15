#pragma once

#include "core/config/VelmoraConfig.h"

namespace velmora::app {

// Where the drive controller loads its configuration from and saves it to (config.json and the
// secret store in the application; a memory copy in tests). Used on the main thread only.
class ConfigStore {
public:
    virtual ~ConfigStore() = default;
    // Never fails: what cannot be read comes back at its default.
    virtual config::VelmoraConfig load() = 0;
    // Best effort, like the configuration's own save; false when a secret was not stored (no
    // usable secret store), so that nobody is told it is.
    virtual bool save(const config::VelmoraConfig& config) = 0;
};

// The stored configuration of this user, through VelmoraConfig::load() and save() with the
// application's secret store.
class SystemConfigStore final : public ConfigStore {
public:
    config::VelmoraConfig load() override { return config::VelmoraConfig::load(); }
    bool save(const config::VelmoraConfig& config) override { return config.save(); }
};

}  // namespace velmora::app
