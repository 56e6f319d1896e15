#pragma once

#include "app/PathOpener.h"
#include "app/process/ProcessRunner.h"

namespace velmora::app {

// Opens a folder with the desktop's default handler: `xdg-open` on Linux, `open` on macOS, run
// with the path as its one argument (no shell). `runner` is borrowed and must outlive this.
class SystemPathOpener final : public PathOpener {
public:
    explicit SystemPathOpener(process::ProcessRunner& runner) : runner_(runner) {}
    [[nodiscard]] Status open(const std::filesystem::path& path) override;

private:
    process::ProcessRunner& runner_;
};

}  // namespace velmora::app
