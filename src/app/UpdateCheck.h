#pragma once

#include <optional>
#include <string>

#include "app/process/ProcessRunner.h"
#include "core/Error.h"

namespace velmora::app {

// What the package manager says about Velmora's package.
struct PackageFindings {
    std::optional<std::string> installed;  // the installed package's version; nothing when not installed
    std::optional<std::string> candidate;  // the version the package sources offer; nothing when none or unknown
    std::optional<std::string> sourcesError;  // why the sources could not be asked (one line)
};

// "Check for Updates..." and the automatic-update row, answered by the package manager
// (dpkg-query for what is installed, apt-cache policy for what the sources offer), never by a
// server of ours. The programs run through the given runner, each bounded by a time-out. Blocking;
// any thread.
class UpdateCheck {
public:
    static constexpr const char* kPackage = "velmora";

    // `runner` is borrowed and must outlive this; `version` is this build's.
    UpdateCheck(process::ProcessRunner& runner, std::string version);

    PackageFindings find();
    // Whether the package manager updates packages by itself (unattended-upgrades is installed)
    // and this build came from a package it can update.
    bool canInstallAutomatically();

    // The findings from the programs' outcomes: `installed` of dpkg-query -W -f='${Version}',
    // `policy` of apt-cache policy.
    static PackageFindings read(const Result<process::ProcessOutput>& installed,
                                const Result<process::ProcessOutput>& policy);
    // What the window says: which version is installed and which one the sources offer, or that
    // this build was not installed from a package.
    static std::string message(const PackageFindings& findings, const std::string& version);

private:
    Result<process::ProcessOutput> run(const std::string& program, const std::vector<std::string>& arguments);

    process::ProcessRunner& runner_;
    std::string version_;
};

}  // namespace velmora::app
