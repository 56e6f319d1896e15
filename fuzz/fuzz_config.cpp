// Feeds arbitrary bytes to the configuration reader as config.json: it must never crash, and a
// record it reads must survive a save and a second read unchanged.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/config/SecretStore.h"
#include "core/config/VelmoraConfig.h"

namespace {

// Keeps secrets in a map, so the fuzzer needs no system keyring. Only absent and found are
// reported, so the branch for an unreadable store is not reached here.
class MemorySecrets final : public velmora::config::SecretStore {
public:
    velmora::config::SecretLookup lookup(const std::string& key) override {
        using State = velmora::config::SecretLookup::State;
        auto it = items.find(key);
        if (it == items.end()) return {State::absent, {}};
        return {State::found, it->second};
    }
    bool save(const std::string& key, const std::string& value) override {
        items[key] = value;
        return true;
    }
    bool remove(const std::string& key) override {
        items.erase(key);
        return true;
    }
    std::map<std::string, std::string> items;
};

const std::filesystem::path& configFile() {
    // Initialised once per process: all inputs share one temporary directory and overwrite the
    // same file.
    static const std::filesystem::path file = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "velmora-fuzz-config-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::abort();
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        // Asked for only after XDG_CONFIG_HOME points at the new directory, so a path derived from
        // it stays out of the user's real configuration.
        return velmora::config::VelmoraConfig::configURL();
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& file = configFile();
    {
        // The inner scope closes, and so flushes, the stream before load() reads the file.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    MemorySecrets secrets;
    auto first = velmora::config::VelmoraConfig::load(secrets);
    first.save(secrets);
    auto second = velmora::config::VelmoraConfig::load(secrets);
    // The raw input is not compared; only the record load() made of it must survive the round
    // trip.
    if (!(first == second)) std::abort();
    return 0;
}
