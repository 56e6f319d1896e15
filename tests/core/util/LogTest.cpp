/*
 * Tests the log through its visible effects: real files in temporary directories, captured console
 * output and the way a child process ends. The first tests call the rotating file, the masking and
 * the level parser directly and need no log settings. The LogToFile tests share one process-wide
 * log, so they fill in the fixture's Settings, pass it to configure, log, and then read back what
 * reached the disk. Output is captured before logging starts and released before the files are
 * examined.
 */
#include "core/util/Log.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/LogFile.h"
#include "support/TestEnvironment.h"

namespace velmora::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened gives an empty string, so callers see a failed
// content check instead of an exception. Binary mode keeps the bytes as they are on disk.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The error code makes a directory that does not exist yield an empty list, which the tests use
// for "no report was written". The order of the entries is unspecified.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) files.push_back(entry.path());
    return files;
}

// Searching on from at + 1 counts overlapping matches too: "aa" occurs twice in "aaa". The callers
// here only count newlines, where that makes no difference.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(RotatingLogFile, KeepsTheNewestLinesInTheFileAndThreeOlderFilesEachWithinTheLimit) {
    const fs::path dir = test::makeTempDirectory("rotation");
    const fs::path path = dir / "velmora.log";
    {
        // The inner block destroys the log file object before anything is read back.
        RotatingLogFile file(path, 100, 3);
        for (int i = 0; i < 20; ++i) file.append("line " + std::to_string(100 + i) + " ........................\n");
    }
    for (const fs::path& kept : {path, fs::path(path.string() + ".1"), fs::path(path.string() + ".2"),
                                 fs::path(path.string() + ".3")}) {
        ASSERT_TRUE(fs::exists(kept)) << kept;
        EXPECT_LE(fs::file_size(kept), 100u) << kept;
        // Masking with perms::all leaves the nine access bits plus the set-id and sticky bits, so
        // the match is exact: read and write for the owner, nothing for group or others.
        EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(fs::exists(path.string() + ".4"));
    EXPECT_NE(readFile(path).find("line 119"), std::string::npos);
    // Nothing between the oldest kept line and the newest is lost, and the order is kept.
    const std::string all = readFile(path.string() + ".3") + readFile(path.string() + ".2") +
                            readFile(path.string() + ".1") + readFile(path);
    // The oldest surviving line is read from the files instead of being fixed here. Numbers run
    // from 100 to 119, always three digits, so the three characters after "line " are the whole
    // number.
    const std::size_t first = all.find("line ");
    const int oldest = std::stoi(all.substr(first + 5, 3));
    std::string expected;
    for (int i = oldest; i < 120; ++i) expected += "line " + std::to_string(i) + " ........................\n";
    // Comparing the whole text finds a gap, a duplicate, a line cut at a rotation or files in the
    // wrong order at once.
    EXPECT_EQ(all, expected);
}

TEST(RotatingLogFile, AppendsToTheFileOfAnEarlierRun) {
    const fs::path path = test::makeTempDirectory("append") / "velmora.log";
    { RotatingLogFile(path, 1000, 3).append("first run\n"); }
    { RotatingLogFile(path, 1000, 3).append("second run\n"); }
    EXPECT_EQ(readFile(path), "first run\nsecond run\n");
}

TEST(MaskCredentials, SignaturesCredentialsAndAuthorizationValuesNeverReachTheLog) {
    // Each pair is input and expected output. A masked query value ends at "&", so "x=1" survives,
    // and a Signature in plain text ends at ";". An Authorization value is masked to the end of
    // its line, spaces and commas included, while "next line" stays. Text without credentials
    // comes back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"GET https://b.example/k?X-Amz-Credential=AKID%2F2026&X-Amz-Signature=abc123&x=1",
         "GET https://b.example/k?X-Amz-Credential=***&X-Amz-Signature=***&x=1"},
        {"Authorization: AWS4-HMAC-SHA256 Credential=AKID/2026, Signature=f00\nnext line",
         "Authorization: ***\nnext line"},
        {"authorization:Bearer t0ken", "authorization:***"},
        {"refused: Signature=deadbeef; retry", "refused: Signature=***; retry"},
        {"x-amz-security-token: FQoG", "x-amz-security-token: ***"},
        {"Cannot open notes.txt: Not found", "Cannot open notes.txt: Not found"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(maskCredentials(in), out) << in;
}

// Names match by exact case: "Debug" gives nullopt, just as an unknown word does.
TEST(LogLevel, NamesAreTheConfigurationsValues) {
    EXPECT_EQ(parseLevel("error"), Level::error);
    EXPECT_EQ(parseLevel("warning"), Level::warning);
    EXPECT_EQ(parseLevel("info"), Level::info);
    EXPECT_EQ(parseLevel("debug"), Level::debug);
    EXPECT_EQ(parseLevel("Debug"), std::nullopt);
    EXPECT_EQ(parseLevel("verbose"), std::nullopt);
}

// The log is one per process: each test configures it and leaves it as a test process has it.
class LogToFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::makeTempDirectory("log");
        settings.file = dir / "velmora.log";
        settings.reportsDirectory = dir / "reports";
    }
    void TearDown() override { configure(Settings{}); }

    // Logs one line at each level, most severe first, the order in which the expected lists are
    // written. Returns what reached stdout.
    std::string writeEachLevel() {
        testing::internal::CaptureStdout();
        error("an error");
        warning("a warning");
        info("some info");
        debug("a detail");
        return testing::internal::GetCapturedStdout();
    }

    fs::path dir;
    // Changing this has no effect on the log until it is passed to configure.
    Settings settings;
};

TEST_F(LogToFile, EachLevelWritesItsLinesAndTheMoreSevereOnes) {
    const std::pair<Level, std::vector<std::string>> cases[] = {
        {Level::error, {"error: an error"}},
        {Level::warning, {"error: an error", "warning: a warning"}},
        {Level::info, {"error: an error", "warning: a warning", "info: some info"}},
        {Level::debug, {"error: an error", "warning: a warning", "info: some info", "debug: a detail"}},
    };
    for (const auto& [level, expected] : cases) {
        // The log appends, so lines of the previous level would be counted again. On the first
        // pass there is no file, and remove just returns false.
        fs::remove(settings.file);
        settings.level = level;
        configure(settings);
        const std::string console = writeEachLevel();
        const std::string file = readFile(settings.file);
        std::istringstream lines(file);
        std::string line;
        std::size_t n = 0;
        while (std::getline(lines, line)) {
            // Stops before expected[n] would be read past its end when the log holds too many
            // lines.
            ASSERT_LT(n, expected.size()) << file;
            // "2026-12-15T18:20:00.123Z error: an error"
            ASSERT_GT(line.size(), 25u);
            EXPECT_EQ(line[4], '-');
            EXPECT_EQ(line[10], 'T');
            EXPECT_EQ(line[23], 'Z');
            // The time stamp takes positions 0 to 23 and a space position 24, so level and text
            // begin at 25.
            EXPECT_EQ(line.substr(25), expected[n]) << line;
            // The console has the text alone.
            EXPECT_NE(console.find(expected[n].substr(expected[n].find(": ") + 2) + "\n"), std::string::npos);
            ++n;
        }
        // The loop alone would pass on an empty or short file; this catches missing lines.
        EXPECT_EQ(n, expected.size()) << file;
        EXPECT_EQ(count(console, "\n"), expected.size()) << console;
    }
}

// A name from a request (a web page can make any local program send one) cannot forge a line.
TEST_F(LogToFile, ControlCharactersInALineAreEscaped) {
    configure(settings);
    testing::internal::CaptureStdout();
    // The length is given because the text contains a NUL: without it the string would end after
    // the 18 characters of "Could not upload a". It must be kept in step with the literal, which
    // has 68 characters counting each escape as one.
    info(std::string("Could not upload a\0b\n2026-12-18T00:00:00.000Z error: forged\r\x1b[2J\tend", 68));
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string escaped = "Could not upload a\\x00b\\n2026-12-18T00:00:00.000Z error: forged\\r\\x1b[2J\\tend";
    EXPECT_EQ(console, escaped + "\n");
    const std::string file = readFile(settings.file);
    // A single newline, the one ending the entry, shows that the embedded one did not start a
    // second line.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
    EXPECT_NE(file.find("info: " + escaped + "\n"), std::string::npos) << file;
}

TEST_F(LogToFile, ErrorReportsHoldTheErrorAndTheLinesBeforeItOnlyWhileOn) {
    settings.errorReports = true;
    configure(settings);
    testing::internal::CaptureStdout();
    info("opening the bucket");
    warning("slow answer");
    error("Velmora WebDAV Server failed: Address already in use");
    (void)testing::internal::GetCapturedStdout();

    auto reports = filesIn(settings.reportsDirectory);
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = readFile(reports[0]);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(reports[0].filename().string().rfind("error-", 0), 0u) << reports[0];
    EXPECT_NE(report.find("error: Velmora WebDAV Server failed: Address already in use"), std::string::npos);
    EXPECT_NE(report.find("info: opening the bucket"), std::string::npos) << report;
    EXPECT_NE(report.find("warning: slow answer"), std::string::npos) << report;

    settings.errorReports = false;
    configure(settings);
    testing::internal::CaptureStdout();
    error("another failure");
    (void)testing::internal::GetCapturedStdout();
    // Still one: the earlier report stays, and the second error added none.
    EXPECT_EQ(filesIn(settings.reportsDirectory).size(), 1u);
}

TEST_F(LogToFile, OnlyTheNewestReportsAreKept) {
    settings.errorReports = true;
    settings.keptReports = 3;
    configure(settings);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 6; ++i) error("failure " + std::to_string(i));
    (void)testing::internal::GetCapturedStdout();
    auto reports = filesIn(settings.reportsDirectory);
    ASSERT_EQ(reports.size(), 3u);
    std::vector<std::string> headlines;
    for (const auto& report : reports) {
        std::istringstream lines(readFile(report));
        std::string title;
        std::string headline;
        // A report's first line is a title and its second the error itself. The text after the
        // first ": " is the message; the colons inside a time have no space after them.
        std::getline(lines, title);
        std::getline(lines, headline);
        headlines.push_back(headline.substr(headline.find(": ") + 2));
    }
    // Directory order is arbitrary, so the messages are sorted before comparison. Of failures 0 to
    // 5, the last three remain.
    std::sort(headlines.begin(), headlines.end());
    EXPECT_EQ(headlines, (std::vector<std::string>{"failure 3", "failure 4", "failure 5"}));
}

TEST_F(LogToFile, ALevelChangedInTheWatchedFileAppliesWithoutARestart) {
    const fs::path watched = dir / "config.json";
    std::ofstream(watched) << "info";
    configure(settings);
    // The callback reads the file anew on each call and falls back to info if the content is no
    // level name. It holds references to this test's locals and fixture.
    watchSettings(watched, [&] {
        Settings changed = settings;
        changed.level = parseLevel(readFile(watched)).value_or(Level::info);
        return changed;
    }, 0ms);
    testing::internal::CaptureStdout();
    debug("hidden");
    // The temporary stream closes at the end of the statement, so the new content is on disk
    // before the time stamp is moved and the next line is logged.
    std::ofstream(watched) << "debug";
    fs::last_write_time(watched, fs::last_write_time(watched) + 1s);  // a coarse clock sees a change too
    debug("shown");
    (void)testing::internal::GetCapturedStdout();
    // The log outlives this test, so the watch is dropped while the objects its callback refers to
    // still exist.
    watchSettings({}, nullptr);
    const std::string file = readFile(settings.file);
    EXPECT_EQ(file.find("hidden"), std::string::npos) << file;
    EXPECT_NE(file.find("debug: shown"), std::string::npos) << file;
}

// A crash writes its report from the signal handler, then ends the process by the same signal.
void crashWithReports(const Settings& settings) {
    configure(settings);
    installCrashHandler();
    ::raise(SIGSEGV);
}

TEST_F(LogToFile, AFatalSignalLeavesACrashReportWithTheSignalAndABacktraceWhileReportsAreOn) {
    settings.errorReports = true;
    // The crash happens in a child process, so this process survives and its own log is not
    // configured by it. Only the files left on disk carry the result back. The empty pattern
    // accepts whatever the child prints.
    EXPECT_EXIT(crashWithReports(settings), testing::KilledBySignal(SIGSEGV), "");
    auto reports = filesIn(settings.reportsDirectory);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].filename().string().rfind("crash-", 0), 0u);
    const std::string report = readFile(reports[0]);
    EXPECT_NE(report.find("stopped on signal 11, SIGSEGV"), std::string::npos) << report;
    EXPECT_NE(report.find("Backtrace:\n"), std::string::npos) << report;
    EXPECT_GT(count(report, "\n"), 3u) << report;  // frames follow

    // A separate directory keeps the first crash's report out of the second check. The list is
    // empty whether or not the directory was created.
    const fs::path offDirectory = dir / "off";
    settings.reportsDirectory = offDirectory;
    settings.errorReports = false;
    EXPECT_EXIT(crashWithReports(settings), testing::KilledBySignal(SIGSEGV), "");
    EXPECT_TRUE(filesIn(offDirectory).empty());
}

}  // namespace
}  // namespace velmora::log
