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

// A file that cannot be opened gives an empty string and no error, so callers have to check the
// text before they draw conclusions from it.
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
        // Both spellings of the heading are accepted, so the list is found whichever one the help
        // prints.
        if (line.rfind("SUBCOMMANDS:", 0) == 0 || line.rfind("Subcommands:", 0) == 0) {
            inList = true;
            continue;
        }
        std::smatch match;
        // A name has exactly two spaces before it and one after it, as in "  mount  ...", which
        // yields mount. Option lines begin with a dash and wrapped descriptions are indented
        // further, so neither matches.
        if (inList && std::regex_search(line, match, std::regex("^  ([a-z]+) "))) names.insert(match[1]);
    }
    return names;
}

// Needs a character other than a letter, or an end of the text, on both sides. Thus mount is not
// found inside unmount, which a plain search would accept. The word becomes part of the pattern
// unescaped, so it must be free of regex characters.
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
    // Guards the loop that follows: if the help could not be parsed, the set would be empty and
    // the loop would pass without checking anything.
    ASSERT_GE(subcommands.size(), 6u);
    for (const auto& name : subcommands) EXPECT_TRUE(hasWord(completion, name)) << name;
    // The names come from the program's own list, so a field added there fails this test until the
    // completion offers it.
    for (const auto& field : app::ConfigCommand::fieldNames()) EXPECT_TRUE(hasWord(completion, field)) << field;
}

// Every option `velmora --help-all` names ("--port", "--wait", ...).
std::set<std::string> optionsInFullHelp() {
    auto help = test::runVelmora({"--help-all"});
    EXPECT_EQ(help.exitCode, 0);
    std::set<std::string> options;
    const std::regex option("(^|[ \\[])(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it)
        options.insert((*it)[2]);
    EXPECT_GE(options.size(), 5u);
    return options;
}

TEST(Packaging, BashCompletionOffersEveryOption) {
    const std::string completion = readFile(kPackaging / "velmora.bash-completion");
    for (const auto& option : optionsInFullHelp()) EXPECT_NE(completion.find(option), std::string::npos) << option;
    // status's own options are offered after "status".
    EXPECT_NE(completion.find("status)\n            COMPREPLY=($(compgen -W \"--wait --timeout"), std::string::npos);
}

TEST(Packaging, TheManualPageDescribesEveryCommandOptionAndField) {
    const fs::path page = fs::path(VELMORA_BINARY_DIR) / "velmora.1";
    if (!fs::exists(page)) GTEST_SKIP() << "no manual page in this build (help2man missing)";
    const std::string text = readFile(page);
    EXPECT_NE(text.find(".TH VELMORA \"1\""), std::string::npos) << text.substr(0, 200);
    for (const auto& name : subcommandsInHelp()) EXPECT_TRUE(hasWord(text, name)) << name;
    // groff writes "-" as "\-" in option names.
    auto unescaped = std::regex_replace(text, std::regex("\\\\-"), "-");
    for (const auto& option : optionsInFullHelp()) EXPECT_NE(unescaped.find(option), std::string::npos) << option;
    for (const auto& field : app::ConfigCommand::fieldNames()) EXPECT_TRUE(hasWord(text, field)) << field;
    EXPECT_NE(text.find(".SH EXAMPLES"), std::string::npos);
    EXPECT_NE(text.find("0.1.0"), std::string::npos);
    // The summary line once, in NAME.
    std::size_t summaries = 0;
    for (auto at = text.find("private R2 bucket as a drive"); at != std::string::npos;
         at = text.find("private R2 bucket as a drive", at + 1))
        ++summaries;
    EXPECT_EQ(summaries, 1u) << text.substr(0, 2000);
}

// What `cmake --install` (and so the package, which cpack makes from it) puts in place: the manual
// page gzip-compressed, as Debian's policy wants it, and the copyright file.
TEST(Packaging, InstallsTheCompressedManualPageAndTheCopyrightFile) {
    if (!fs::exists(fs::path(VELMORA_BINARY_DIR) / "velmora.1")) GTEST_SKIP() << "no manual page in this build";
    const fs::path prefix = test::makeTempDirectory("install");
    process::PosixProcessRunner runner;
    process::RunOptions options;
    options.timeout = 120s;
    auto installed = runner.run("cmake", {"--install", VELMORA_BINARY_DIR, "--prefix", prefix.string()}, options);
    ASSERT_TRUE(installed.ok()) << installed.error().description;
    ASSERT_EQ(installed->exitStatus, 0) << installed->standardError;
    const fs::path page = prefix / "share/man/man1/velmora.1.gz";
    const std::string compressed = readFile(page);
    ASSERT_GE(compressed.size(), 2u) << page;
    EXPECT_EQ(compressed.substr(0, 2), "\x1f\x8b");  // gzip
    EXPECT_FALSE(fs::exists(prefix / "share/man/man1/velmora.1"));
    auto unpacked = runner.run("gzip", {"-dc", page.string()}, options);
    ASSERT_TRUE(unpacked.ok());
    EXPECT_EQ(unpacked->standardOutput, readFile(fs::path(VELMORA_BINARY_DIR) / "velmora.1"));
    const std::string copyright = readFile(prefix / "share/doc/velmora/copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
}

}  // namespace
}  // namespace velmora
