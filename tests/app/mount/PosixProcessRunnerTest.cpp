/*
 * Runs real programs through PosixProcessRunner and checks what comes back: captured output, exit
 * status, or an error when the program can't be started or takes too long. Run options carry the
 * standard input, the time-out and the output limit. Several tests depend on a running sh and on
 * /proc, where they look up process states and signal masks. Time-outs are chosen so that a hang
 * shows up as a failed result instead of blocking the test run.
 */
#include "app/process/PosixProcessRunner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/TestEnvironment.h"

namespace velmora::process {
namespace {

using namespace std::chrono_literals;

RunOptions withTimeout(std::chrono::milliseconds timeout) {
    RunOptions options;
    options.timeout = timeout;
    return options;
}

// A process counts as gone once it no longer exists or is only a zombie awaiting its reaper.
bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled. A killed
    // process still exists until its parent reaps it, so the state in /proc has to be read as
    // well.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or a ')', so the search
    // starts from the end. In "123 (sleep) Z 1" the last ')' is at index 10 and the state letter
    // at index 12.
    auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

bool becomesGone(pid_t pid) {
    // Waits up to 200 times 10 ms, about two seconds, since a kill takes effect a little after it
    // is sent. Polling ends as soon as the process is gone.
    for (int i = 0; i < 200 && !processGone(pid); ++i) std::this_thread::sleep_for(10ms);
    return processGone(pid);
}

TEST(PosixProcessRunner, CapturesStandardOutputAndErrorSeparately) {
    PosixProcessRunner runner;
    auto result = runner.run("sh", {"-c", "echo out; echo err >&2; echo more"});
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->exitStatus, 0);
    EXPECT_EQ(result->standardOutput, "out\nmore\n");
    EXPECT_EQ(result->standardError, "err\n");
}

TEST(PosixProcessRunner, PassesArgumentsLiterallyWithoutAShell) {
    PosixProcessRunner runner;
    // Blanks, quotes, a command substitution and a wildcard: a shell anywhere on the way would
    // change at least one of them.
    const std::string tricky = "a  b; $(touch /nonexistent) `x` \"q\" 'r' *";
    auto result = runner.run("printf", {"%s|%s", tricky, ""});
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->standardOutput, tricky + "|");
}

TEST(PosixProcessRunner, FeedsStandardInputAndClosesIt) {
    PosixProcessRunner runner;
    RunOptions options;
    options.standardInput = "line one\nline two\n";
    auto result = runner.run("cat", {}, options);
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->standardOutput, *options.standardInput);

    auto empty = runner.run("cat", {});  // without input: /dev/null, so cat ends at once
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->standardOutput, "");
}

TEST(PosixProcessRunner, MovesLargeInputAndOutputOnBothStreamsWithoutDeadlock) {
    PosixProcessRunner runner;
    // A runner that wrote the whole input before reading would block once both pipes were full;
    // the time-out turns that into a failure.
    RunOptions options = withTimeout(60s);
    std::string input;
    for (int i = 0; i < 200000; ++i) input += "0123456789abcdef\n";  // 3.4 MB, far beyond a pipe buffer
    options.standardInput = input;
    // Echoes the input to both streams while it is still being written.
    auto result = runner.run("sh", {"-c", "tee /dev/stderr"}, options);
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->exitStatus, 0);
    EXPECT_EQ(result->standardOutput.size(), input.size());
    EXPECT_EQ(result->standardError.size(), input.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of text.
    EXPECT_TRUE(result->standardOutput == input);
}

TEST(PosixProcessRunner, InputTheProgramDoesNotReadIsDroppedQuietly) {
    PosixProcessRunner runner;
    RunOptions options;
    // 4 MiB is more than a pipe holds by default, so the write can't finish before the program
    // exits.
    options.standardInput = std::string(4 * 1024 * 1024, 'x');
    auto result = runner.run("true", {}, options);  // exits without reading: the write meets EPIPE
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->exitStatus, 0);
}

TEST(PosixProcessRunner, ReportsExitStatusesAndSignals) {
    struct Case {
        const char* script;
        int status;
    };
    // Death by a signal is reported the way a shell does it, as 128 plus the signal number:
    // SIGTERM is 15, so the status is 143.
    const Case cases[] = {
        {"exit 0", 0}, {"exit 1", 1}, {"exit 2", 2}, {"exit 255", 255}, {"kill -TERM $$", 128 + SIGTERM}};
    PosixProcessRunner runner;
    for (const auto& c : cases) {
        auto result = runner.run("sh", {"-c", c.script});
        ASSERT_TRUE(result.ok()) << c.script << ": " << result.error().description;
        EXPECT_EQ(result->exitStatus, c.status) << c.script;
    }
}

TEST(PosixProcessRunner, MissingOrUnrunnableProgramIsAnErrorNotAStatus) {
    auto notExecutable = test::makeTempDirectory("runner") / "plain.txt";
    std::ofstream(notExecutable) << "not a program\n";
    PosixProcessRunner runner;
    // Three ways to fail: a path that doesn't exist, a bare name not found in PATH, and an
    // existing file without execute permission. The description must name the program in each.
    for (const std::string& program : {std::string("/nonexistent/velmora-no-such-tool"),
                                       std::string("velmora-no-such-tool-in-path"), notExecutable.string()}) {
        auto result = runner.run(program, {"x"});
        ASSERT_FALSE(result.ok()) << program;
        EXPECT_EQ(result.error().domain, kErrorDomain);
        EXPECT_EQ(result.error().code, kCannotStart) << program;
        EXPECT_NE(result.error().description.find(program), std::string::npos) << result.error().description;
    }
}

// Killing just the direct child would leave the sleep running. The script gets the folder as $0,
// the first argument after the -c text, and writes both process numbers there so that the test can
// follow them.
TEST(PosixProcessRunner, TimeOutKillsTheProgramAndWhatItStarted) {
    auto dir = test::makeTempDirectory("runner");
    PosixProcessRunner runner;
    // The shell starts a sleeping child of its own and waits for it; both must die.
    auto result =
        runner.run("sh", {"-c", "sleep 60 & echo $! > \"$0/child\"; echo $$ > \"$0/shell\"; wait", dir.string()},
                   withTimeout(500ms));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, kErrorDomain);
    EXPECT_EQ(result.error().code, kTimedOut);
    // Written before the shell waits, so present now.
    pid_t shell = 0;
    pid_t child = 0;
    std::ifstream(dir / "shell") >> shell;
    std::ifstream(dir / "child") >> child;
    // A missing or empty file leaves the number at 0, and kill(0, 0) would probe the test's own
    // process group, so this is checked before becomesGone.
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(becomesGone(shell));
    EXPECT_TRUE(becomesGone(child));
}

TEST(PosixProcessRunner, EndsWhenTheProgramExitsEvenIfItsChildKeepsTheOutputOpen) {
    PosixProcessRunner runner;
    // The background sleep inherits stdout; waiting for end-of-file would run into the time-out.
    auto result = runner.run("sh", {"-c", "sleep 30 & echo $!"}, withTimeout(15s));
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->exitStatus, 0);
    // The background sleep outlives the run, and its number is the script's only output; it is
    // used to end the process now.
    pid_t child = static_cast<pid_t>(std::stol(result->standardOutput));
    ::kill(child, SIGKILL);
}

TEST(PosixProcessRunner, InheritsTheEnvironmentAndAnEmptySignalMask) {
    ::setenv("VELMORA_RUNNER_PROBE", "inherited value", 1);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigset_t previous;
    // Blocks SIGTERM in the calling thread. A child inherits the mask across fork and exec, so
    // without a reset by the runner it would ignore a polite request to end.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    PosixProcessRunner runner;
    auto result = runner.run("sh", {"-c", "echo \"$VELMORA_RUNNER_PROBE\"; grep '^SigBlk' /proc/self/status"});
    // Mask and variable are restored before the first ASSERT, which returns from the test when it
    // fails.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::unsetenv("VELMORA_RUNNER_PROBE");
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->standardOutput.substr(0, result->standardOutput.find('\n')), "inherited value");
    // The kernel prints the mask as 16 hexadecimal digits; all zeros means that no signal is
    // blocked.
    EXPECT_NE(result->standardOutput.find("SigBlk:\t0000000000000000"), std::string::npos) << result->standardOutput;
}

TEST(PosixProcessRunner, KeepsNoMoreOutputThanTheLimit) {
    PosixProcessRunner runner;
    RunOptions options;
    options.maxOutputBytes = 1000;
    auto result = runner.run("sh", {"-c", "head -c 100000 /dev/zero"}, options);
    ASSERT_TRUE(result.ok()) << result.error().description;
    // The 100000 bytes exceed a default pipe buffer, so status 0 shows that output beyond the
    // limit is still read and dropped. Otherwise head would block or die of SIGPIPE.
    EXPECT_EQ(result->exitStatus, 0);
    EXPECT_EQ(result->standardOutput.size(), 1000u);
}

}  // namespace
}  // namespace velmora::process
