/*
 * Loads the configuration through a stand-alone secret store that answers lookups with a default
 * result and refuses to save or remove anything.
 */
#include "app/PlainSettings.h"

namespace velmora::app {
namespace {

class NoSecrets final : public config::SecretStore {
public:
    config::SecretLookup lookup(const std::string&) override { return {}; }
    bool save(const std::string&, const std::string&) override { return false; }
    bool remove(const std::string&) override { return false; }
};

}  // namespace

config::VelmoraConfig loadWithoutSecrets() {
    NoSecrets none;
    return config::VelmoraConfig::load(none);
}

}  // namespace velmora::app
