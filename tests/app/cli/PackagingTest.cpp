// What the package installs besides the program: the systemd user unit, bash completion and the
// manual page, checked against the program they describe.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/ConfigCommand.h"
#include "app/process/PosixProcessRunner.h"
#include "support/TestEnvironment.h"
#include "support/VelmoraProcess.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPackaging = fs::path(VELMORA_SOURCE_DIR) / "packaging";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The subcommands `velmora --help` lists (CLI11: the lines after "SUBCOMMANDS:").
std::set<std::string> subcommandsInHelp() {
    auto help = test::runVelmora({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    std::set<std::string> names;
    std::istringstream lines(help.out);
    std::string line;
    bool inList = false;
    while (std::getline(lines, line)) {
        if (line.rfind("SUBCOMMANDS:", 0) == 0 || line.rfind("Subcommands:", 0) == 0) {
            inList = true;
            continue;
        }
        std::smatch match;
        if (inList && std::regex_search(line, match, std::regex("^  ([a-z]+) "))) names.insert(match[1]);
    }
    return names;
}

bool hasWord(const std::string& text, const std::string& word) {
    return std::regex_search(text, std::regex("(^|[^A-Za-z])" + word + "([^A-Za-z]|$)"));
}

TEST(Packaging, TheUserUnitPassesSystemdAnalyzeVerify) {
    const fs::path analyze = "/usr/bin/systemd-analyze";
    if (!fs::exists(analyze)) GTEST_SKIP() << "systemd-analyze is missing (scripts/setup installs systemd)";
    std::string unit = readFile(kPackaging / "velmora.service");
    ASSERT_NE(unit.find("ExecStart=/usr/bin/velmora mount\n"), std::string::npos) << unit;
    // Verify checks that the program exists: where the package is not installed, the same unit
    // runs this build's program.
    if (!fs::exists("/usr/bin/velmora")) {
        unit.replace(unit.find("/usr/bin/velmora"), 16, VELMORA_EXECUTABLE);
    }
    const fs::path copy = test::makeTempDirectory("unit") / "velmora.service";
    std::ofstream(copy) << unit;

    process::PosixProcessRunner runner;
    process::RunOptions options;
    options.timeout = 60s;
    auto verified = runner.run(analyze.string(), {"--man=no", "verify", copy.string()}, options);
    ASSERT_TRUE(verified.ok()) << verified.error().description;
    EXPECT_EQ(verified->exitStatus, 0) << verified->standardError;
    EXPECT_EQ(verified->standardError, "");  // unknown keys and bad values are only warned about
    // A drive that failed is started again, however often: it is never given up on.
    for (const char* line : {"Restart=on-failure\n", "StartLimitIntervalSec=0\n", "WantedBy=default.target\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
}

TEST(Packaging, BashCompletionOffersEverySubcommandAndEveryConfigurationField) {
    const std::string completion = readFile(kPackaging / "velmora.bash-completion");
    ASSERT_FALSE(completion.empty());
    const auto subcommands = subcommandsInHelp();
    ASSERT_GE(subcommands.size(), 6u);
    for (const auto& name : subcommands) EXPECT_TRUE(hasWord(completion, name)) << name;
    for (const auto& field : app::ConfigCommand::fieldNames()) EXPECT_TRUE(hasWord(completion, field)) << field;
}

TEST(Packaging, TheManualPageDescribesEverySubcommand) {
    const fs::path page = fs::path(VELMORA_BINARY_DIR) / "velmora.1";
    if (!fs::exists(page)) GTEST_SKIP() << "no manual page in this build (help2man missing)";
    const std::string text = readFile(page);
    EXPECT_NE(text.find(".TH VELMORA \"1\""), std::string::npos) << text.substr(0, 200);
    for (const auto& name : subcommandsInHelp()) EXPECT_TRUE(hasWord(text, name)) << name;
    EXPECT_NE(text.find("0.1.0"), std::string::npos);
}

}  // namespace
}  // namespace velmora
