#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ConfigStore.h"
#include "app/PathOpener.h"
#include "app/VolumeMounter.h"

namespace velmora::test {

// A volume mounter that mounts nothing. A successful mount makes `mountedPath` the volume; a
// scripted failure leaves it as it was. Records "mount port=N", "unmount" and "find" in order.
// Main-thread use only, like the real one.
class FakeDriveMounter final : public app::VolumeMounter {
public:
    std::optional<std::filesystem::path> mountedPath;
    std::filesystem::path volumeAfterMount = "/run/user/test/gvfs/Velmora";
    std::optional<Error> mountFailure;
    std::vector<std::string> calls;

    [[nodiscard]] Status mount(const app::VolumeTarget& target) override;
    app::VolumeTarget lastTarget;  // what the last mount was asked for
    [[nodiscard]] Status unmount(const std::filesystem::path& mountPath) override;
    std::optional<std::filesystem::path> getMountedVolumePath() override;
};

// The configuration in memory; counts saves.
class FakeDriveConfigStore final : public app::ConfigStore {
public:
    config::VelmoraConfig stored;
    std::vector<config::VelmoraConfig> saves;

    config::VelmoraConfig load() override { return stored; }
    // False: no secret store keeps secrets (a save writes the other fields and fails).
    bool secretsKept = true;

    bool save(const config::VelmoraConfig& config) override {
        saves.push_back(config);
        if (secretsKept) {
            stored = config;
            return true;
        }
        // The secrets stay as they were stored; the file takes the rest.
        config::VelmoraConfig written = config;
        written.secretAccessKey = stored.secretAccessKey;
        written.encryptionPassphrase = stored.encryptionPassphrase;
        written.previousEncryptionPassphrases = stored.previousEncryptionPassphrases;
        stored = written;
        return config.secretAccessKey.empty() && config.encryptionPassphrase.empty() &&
               config.previousEncryptionPassphrases.empty();
    }
};

class FakeDrivePathOpener final : public app::PathOpener {
public:
    std::vector<std::filesystem::path> opened;
    [[nodiscard]] Status open(const std::filesystem::path& path) override {
        opened.push_back(path);
        return Status::success();
    }
};

}  // namespace velmora::test
