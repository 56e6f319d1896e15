/*
 * Checks how UpdateCheck turns the output of dpkg-query and apt-cache into a message for the user,
 * and when it offers automatic updates. No real process runs: each case queues prepared answers in
 * a fake runner, which hands them out in the order the commands are started. The order of the
 * enqueue() calls therefore has to match the order in which UpdateCheck asks. The recorded command
 * lines show which questions were really put.
 */
#include "app/UpdateCheck.h"

#include <gtest/gtest.h>

#include "support/FakeProcessRunner.h"

namespace velmora {
namespace {

using app::PackageFindings;
using app::UpdateCheck;
using test::FakeProcessRunner;

// Installed and candidate differ here, which is what makes an update available. The version table
// below them names versions as well, so the parser has to go by the labels.
constexpr const char* kPolicyNewer =
    "velmora:\n  Installed: 0.1.0-1\n  Candidate: 0.2.0-1\n  Version table:\n     0.2.0-1 500\n"
    "        500 https://apt.example.org/debian bookworm/main amd64 Packages\n *** 0.1.0-1 100\n"
    "        100 /var/lib/dpkg/status\n";
constexpr const char* kPolicySame =
    "velmora:\n  Installed: 0.1.0-1\n  Candidate: 0.1.0-1\n  Version table:\n *** 0.1.0-1 100\n"
    "        100 /var/lib/dpkg/status\n";
// "(none)" is how apt-cache says that it has no candidate. It has to be understood as no offer and
// not as a version called "(none)".
constexpr const char* kPolicyLocalOnly = "velmora:\n  Installed: 0.1.0-1\n  Candidate: (none)\n  Version table:\n";

TEST(UpdateCheck, PackageManagerOutputsGiveTheirMessage) {
    struct Case {
        const char* name;
        FakeProcessRunner::Answer installed;
        FakeProcessRunner::Answer policy;
        const char* message;
    };
    // Without an installed package the message names the program's own version, 0.1.0; with one it
    // names the package version, 0.1.0-1. When apt-cache fails, only the first line of its error
    // output is quoted, so "more" is dropped.
    const Case cases[] = {
        {"not a package", FakeProcessRunner::exited(1, "", "dpkg-query: no packages found matching velmora\n"),
         FakeProcessRunner::exited(0), "This build of Velmora 0.1.0 was not installed from a package"},
        {"no dpkg", FakeProcessRunner::cannotStart("dpkg-query"), FakeProcessRunner::exited(0),
         "This build of Velmora 0.1.0 was not installed from a package"},
        {"newer offered", FakeProcessRunner::exited(0, "0.1.0-1"), FakeProcessRunner::exited(0, kPolicyNewer),
         "Velmora 0.2.0-1 is available (installed: 0.1.0-1); install it with your package manager"},
        {"latest", FakeProcessRunner::exited(0, "0.1.0-1"), FakeProcessRunner::exited(0, kPolicySame),
         "Velmora 0.1.0-1 is installed, the latest version the package sources offer"},
        {"installed from a file", FakeProcessRunner::exited(0, "0.1.0-1"),
         FakeProcessRunner::exited(0, kPolicyLocalOnly),
         "Velmora 0.1.0-1 is installed; no package source offers Velmora"},
        {"apt-cache fails", FakeProcessRunner::exited(0, "0.1.0-1"),
         FakeProcessRunner::exited(100, "", "E: Could not open lock file\nmore\n"),
         "Velmora 0.1.0-1 is installed; the package sources could not be asked: E: Could not open lock file"},
        {"apt-cache hangs", FakeProcessRunner::exited(0, "0.1.0-1"), FakeProcessRunner::timedOut("apt-cache"),
         nullptr},
    };
    for (const Case& c : cases) {
        FakeProcessRunner runner;
        // The answer for dpkg-query goes in first and the one for apt-cache second. In the first
        // two cases the second answer is left unused.
        runner.enqueue(c.installed);
        runner.enqueue(c.policy);
        UpdateCheck check(runner, "0.1.0");
        const std::string message = UpdateCheck::message(check.find(), "0.1.0");
        // A null message marks the timeout case, where only the beginning is compared, because the
        // rest is the runner's own wording.
        if (c.message) {
            EXPECT_EQ(message, c.message) << c.name;
        } else {
            EXPECT_EQ(message.rfind("Velmora 0.1.0-1 is installed; the package sources could not be asked: ", 0), 0u)
                << c.name << ": " << message;
        }
        auto commands = runner.commandLines();
        ASSERT_FALSE(commands.empty()) << c.name;
        EXPECT_EQ(commands[0], "dpkg-query -W -f=${Version} velmora") << c.name;
        // The sources are asked only about an installed package.
        EXPECT_EQ(commands.size(), message.rfind("This build", 0) == 0 ? 1u : 2u) << c.name;
        if (commands.size() == 2) {
            EXPECT_EQ(commands[1], "apt-cache policy velmora") << c.name;
        }
    }
}

TEST(UpdateCheck, AutomaticUpdatesOnlyWithUnattendedUpgradesForAnInstalledPackage) {
    struct Case {
        const char* name;
        FakeProcessRunner::Answer unattended;
        FakeProcessRunner::Answer installed;
        bool offered;
    };
    // Both conditions have to hold. In the "config kept" case dpkg-query exits with 0 although the
    // package was removed, so the status word has to be read and the exit code alone is not
    // enough.
    const Case cases[] = {
        {"both", FakeProcessRunner::exited(0, "installed"), FakeProcessRunner::exited(0, "0.1.0-1"), true},
        {"no unattended-upgrades", FakeProcessRunner::exited(1, "", "no packages found"),
         FakeProcessRunner::exited(0, "0.1.0-1"), false},
        {"removed, config kept", FakeProcessRunner::exited(0, "config-files"), FakeProcessRunner::exited(0, "0.1.0-1"),
         false},
        {"not from a package", FakeProcessRunner::exited(0, "installed"), FakeProcessRunner::exited(1), false},
    };
    for (const Case& c : cases) {
        FakeProcessRunner runner;
        // The order differs from the test above: unattended-upgrades is asked about first, then
        // the program's own package.
        runner.enqueue(c.unattended);
        runner.enqueue(c.installed);
        UpdateCheck check(runner, "0.1.0");
        EXPECT_EQ(check.canInstallAutomatically(), c.offered) << c.name;
        // Only the first command is checked, which leaves open whether the second question is
        // still put after a negative answer.
        EXPECT_EQ(runner.commandLines()[0], "dpkg-query -W -f=${db:Status-Status} unattended-upgrades") << c.name;
    }
}

}  // namespace
}  // namespace velmora
