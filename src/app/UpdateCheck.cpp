/*
 * Asks dpkg-query which version is installed and, only when there is one, apt-cache which version
 * the sources offer. read() turns the two outcomes into findings and message() turns findings into
 * one sentence; both are static and run no program, so they work on outcomes from anywhere.
 */
#include "app/UpdateCheck.h"

#include <chrono>
#include <sstream>

#include "app/SettingsActions.h"

namespace velmora::app {
namespace {

constexpr std::chrono::seconds kTimeout{20};

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// "  Candidate: 1.2-1" -> "1.2-1" for field "Candidate".
std::optional<std::string> policyField(const std::string& policy, const std::string& field) {
    std::istringstream lines(policy);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string text = trimmed(line);
        // The name must open the line. "Candidate: 1.2-1" matches "Candidate:", and the text from
        // position 10 is trimmed to "1.2-1".
        if (text.rfind(field + ":", 0) != 0) continue;
        std::string value = trimmed(text.substr(field.size() + 1));
        // apt prints "(none)" for a package without a candidate; it must not pass as a version.
        if (value.empty() || value == "(none)") return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

UpdateCheck::UpdateCheck(process::ProcessRunner& runner, std::string version)
    : runner_(runner), version_(std::move(version)) {}

Result<process::ProcessOutput> UpdateCheck::run(const std::string& program, const std::vector<std::string>& arguments) {
    process::RunOptions options;
    options.timeout = kTimeout;
    // 64 KiB is ample for the few lines read here and bounds what a program can make us hold.
    options.maxOutputBytes = 64 * 1024;
    return runner_.run(program, arguments, options);
}

PackageFindings UpdateCheck::find() {
    auto installed = run("dpkg-query", {"-W", "-f=${Version}", kPackage});
    if (!installed.ok() || installed->exitStatus != 0 || trimmed(installed->standardOutput).empty()) {
        // The empty output only fills the parameter: without an installed version read() returns
        // before it looks at the policy.
        return read(installed, process::ProcessOutput{});
    }
    return read(installed, run("apt-cache", {"policy", kPackage}));
}

bool UpdateCheck::canInstallAutomatically() {
    auto unattended = run("dpkg-query", {"-W", "-f=${db:Status-Status}", "unattended-upgrades"});
    // dpkg still knows a package that was removed but left its configuration, with another status
    // word, so a zero exit status is not enough.
    if (!unattended.ok() || unattended->exitStatus != 0 || trimmed(unattended->standardOutput) != "installed") {
        return false;
    }
    return find().installed.has_value();
}

PackageFindings UpdateCheck::read(const Result<process::ProcessOutput>& installed,
                                  const Result<process::ProcessOutput>& policy) {
    PackageFindings findings;
    if (installed.ok() && installed->exitStatus == 0) {
        std::string version = trimmed(installed->standardOutput);
        if (!version.empty()) findings.installed = std::move(version);
    }
    // Nothing installed ends it here, and sourcesError and candidate stay empty.
    if (!findings.installed) return findings;
    if (!policy.ok()) {
        findings.sourcesError = firstLine(policy.error().description);
    } else if (policy->exitStatus != 0) {
        // A failure without a word on standard error still needs a text, since message() takes a
        // set sourcesError as the sign of failure.
        findings.sourcesError = firstLine(policy->standardError.empty() ? "apt-cache policy failed"
                                                                        : policy->standardError);
    } else {
        findings.candidate = policyField(policy->standardOutput, "Candidate");
    }
    return findings;
}

std::string UpdateCheck::message(const PackageFindings& findings, const std::string& version) {
    if (!findings.installed) return "This build of Velmora " + version + " was not installed from a package";
    const std::string& installed = *findings.installed;
    // Tested before the candidate: a failed query leaves the candidate empty too and would
    // otherwise read as "no package source offers Velmora".
    if (findings.sourcesError) {
        return "Velmora " + installed + " is installed; the package sources could not be asked: " +
               *findings.sourcesError;
    }
    if (!findings.candidate) return "Velmora " + installed + " is installed; no package source offers Velmora";
    if (*findings.candidate == installed) {
        return "Velmora " + installed + " is installed, the latest version the package sources offer";
    }
    return "Velmora " + *findings.candidate + " is available (installed: " + installed +
           "); install it with your package manager";
}

}  // namespace velmora::app
