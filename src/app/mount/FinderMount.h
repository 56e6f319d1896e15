#pragma once

#include "app/mount/MountBackend.h"
#include "app/mount/MountOptions.h"
#include "app/mount/Sleeper.h"
#include "app/process/ProcessRunner.h"

namespace velmora::mount {

// The drive through Finder on macOS: "/usr/bin/osascript" has Finder mount the http:// volume URL,
// "/sbin/mount" lists where it went, "/usr/sbin/diskutil unmount force" removes it (and the legacy
// mount point "/Volumes/127.0.0.1"), the application icon is copied to ".VolumeIcon.icns" on the
// volume and "/usr/bin/SetFile -a C" marks it. The exit status of these tools is not examined;
// only the mount list tells the outcome.
//
// Only programs and files: it builds and runs anywhere, so its sequence is tested on every
// platform with a fake runner; only macOS builds choose it.
//
// Threads: one owning thread; blocking calls; no lock. The runner and the sleeper are borrowed
// and must outlive this object.
class FinderMount final : public MountBackend {
public:
    FinderMount(process::ProcessRunner& runner, Sleeper& sleeper, MountOptions options);

    std::optional<std::filesystem::path> getMountedVolumePath() override;
    [[nodiscard]] Status mount(std::uint16_t port) override;
    [[nodiscard]] Status unmount() override;
    std::string volumeUrl(std::uint16_t port) const override;

private:
    process::ProcessRunner& runner_;
    Sleeper& sleeper_;
    MountOptions options_;
    std::optional<std::filesystem::path> homeLinkTarget_;  // the volume ~/Velmora was made to point to
};

}  // namespace velmora::mount
