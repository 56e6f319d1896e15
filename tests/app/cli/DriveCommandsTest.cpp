/*
 * Runs the velmora program as child processes and checks exit codes, exact messages and what stays
 * on disk. The DriveInstance tests start a background serve, then run a second command against it;
 * both sides meet through the lock file, the status file and the state folder, which child
 * processes find through the environment. The InstanceLock test takes the lock inside the test
 * process itself. The ConfigCommands fixture gives its tests a configuration folder and a Secret
 * Service session of their own, so the order in SetUp and TearDown matters. Tests that write into
 * the shared state or configuration folder remove it again before they end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/InstanceLock.h"
#include "app/StatusFile.h"
#include "core/config/KeychainHelper.h"
#include "core/upload/UploadQueue.h"
#include "core/util/FileIO.h"
#include "core/util/Paths.h"
#include "support/SecretServiceSession.h"
#include "support/TestEnvironment.h"
#include "support/VelmoraProcess.h"

extern char** environ;

namespace velmora {
namespace {

using test::runVelmora;
using test::ServeInBackground;

using namespace std::chrono_literals;

// The serve run has published its started state.
bool waitForStatus(const test::ServeInBackground& serve) {
    // Up to 200 tries with 10ms between them, so about two seconds before giving up. A file that
    // is missing or cannot be read counts as not yet published. The port has to match as well, so
    // a status file left by a killed run on another port is not taken for this one.
    for (int i = 0; i < 200; ++i) {
        auto status = app::StatusFile::read(app::StatusFile::defaultPath());
        if (status.ok() && status->port == serve.port) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---- one drive per user ----

TEST(DriveInstance, StatusShowsTheRunningServersStateFromItsStatusFile) {
    ServeInBackground serve;
    ASSERT_NE(serve.port, 0);
    // The status command reads the file once the server has written it; without this wait it could
    // run before the file exists.
    ASSERT_TRUE(waitForStatus(serve));
    auto status = runVelmora({"status"});
    EXPECT_EQ(status.exitCode, 0);
    const std::string port = std::to_string(serve.port);
    // The plain literals are wrapped in std::string because a braced list in a range-for needs one
    // element type; mixed with the concatenated strings, a bare literal would not compile.
    for (const std::string& line :
         {"Status: Serving on port " + port + "\n", std::string("Mounted: no\n"), std::string("Last error: none\n"),
          "WebDAV URL: http://localhost:" + port + "/Velmora\n", std::string("Pending uploads: 0 (0 bytes)\n"),
          "Process: " + std::to_string(serve.pid) + "\n"}) {
        // The newline at the end of each expected line pins the number: "port 4100\n" does not
        // match a line that says 41001.
        EXPECT_TRUE(contains(status.out, line)) << line << "in:\n" << status.out;
    }
}

TEST(DriveInstance, ASecondInstanceIsRefusedAndToldTheHoldersPid) {
    ServeInBackground serve;
    ASSERT_NE(serve.port, 0);
    // Both commands that run a drive compete for the same lock. Port 0 names no fixed port, so the
    // refusal is not about a port already in use.
    for (const auto& args : std::vector<std::vector<std::string>>{{"serve", "--port", "0"}, {"mount"}}) {
        auto second = runVelmora(args);
        EXPECT_EQ(second.exitCode, 1) << args[0];
        EXPECT_TRUE(contains(second.err, "Velmora is already running (pid " + std::to_string(serve.pid) + ")"))
            << second.err;
        EXPECT_EQ(second.out, "");
    }
    // With 0ms this only polls: -1 means no exit was seen, while a finished process would give its
    // wait status.
    EXPECT_EQ(serve.waitForExit(0ms), -1);  // the first one runs on
}

// Another runtime folder does not make a second drive on the same journal and cache possible.
TEST(DriveInstance, ASecondInstanceWithItsOwnRuntimeFolderIsRefusedByTheStateFolder) {
    ServeInBackground serve;
    ASSERT_NE(serve.port, 0);
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    // Copied because setenv may invalidate the pointer getenv returned. After that, previous is
    // only tested for null, never read through.
    const std::string kept = previous ? previous : "";
    // Changed only after the first serve has started, so the two processes use different runtime
    // folders but the same state folder.
    auto otherRuntime = test::makeTempDirectory("other-runtime");
    ::setenv("XDG_RUNTIME_DIR", otherRuntime.c_str(), 1);
    auto second = runVelmora({"serve", "--port", "0"});
    // Restored before the checks, so whatever follows sees the original folder. A variable that
    // was unset is unset again, not left as an empty string.
    if (previous) {
        ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(second.exitCode, 1);
    // This message names the state folder, which tells it apart from the refusal by the lock in
    // the runtime folder.
    EXPECT_TRUE(contains(second.err, "Velmora is already running with the folder " + paths::stateDirectory().string() +
                                         " (pid " + std::to_string(serve.pid) + ")"))
        << second.err;
    EXPECT_EQ(serve.waitForExit(0ms), -1);
}

TEST(DriveInstance, UnmountEndsTheRunningServeAndNothingIsLeftBehind) {
    ServeInBackground serve;
    ASSERT_NE(serve.port, 0);
    ASSERT_TRUE(waitForStatus(serve));
    pid_t pid = serve.pid;
    auto unmount = runVelmora({"unmount"});
    EXPECT_EQ(unmount.exitCode, 0) << unmount.err;
    EXPECT_EQ(unmount.out, "Velmora stopped (pid " + std::to_string(pid) + ").\n");
    // The result is a raw wait status, so WIFEXITED has to be checked before WEXITSTATUS. A death
    // by signal fails that check, and so does the -1 of a timeout, whose low seven bits are all
    // set.
    int status = serve.waitForExit(10s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(app::StatusFile::defaultPath()));
    auto after = runVelmora({"status"});
    EXPECT_EQ(after.exitCode, 3);
    // Compares the first line only, newline included. If the output had no newline, npos + 1 wraps
    // to 0, the substring is empty and the check fails.
    EXPECT_EQ(after.out.substr(0, after.out.find('\n') + 1), "Velmora is not running.\n");
    // Unmounting when nothing runs is a success, unlike status, which exits with 3 in the same
    // situation.
    auto again = runVelmora({"unmount"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, "Velmora is not running.\n");
}

// With no drive running, `status` reads the journal the next start will upload, as the queue left
// it, and never says everything is saved.
TEST(DriveInstance, StatusWithTheDriveStoppedCountsTheSavesWaitingInTheJournal) {
    // The queue needs an uploader to be constructed. It is never started here, so this one only
    // has to exist; its error text would show up if that changed.
    struct NeverStarted final : upload::ObjectUploader {
        Result<upload::Uploaded> uploadFile(const upload::UploadJob&, const std::atomic<bool>&) override {
            return Error{"test", 1, "the queue never starts"};
        }
    };
    const auto journal = paths::stateDirectory() / "uploads";
    {
        // The inner scope destroys the queue before status runs, so the child process can only
        // learn of the saves from the journal on disk.
        upload::UploadQueue queue(std::make_shared<NeverStarted>(), journal);
        // 3 << 20 is 3,145,728 and 1 << 20 is 1,048,576, together 4,194,304 bytes. The "4.0 MB"
        // expected below therefore counts 1,048,576 bytes to the MB; decimal units would give 4.2.
        for (const auto& [key, size] :
             std::vector<std::pair<std::string, std::size_t>>{{"a.txt", 3u << 20}, {"b/c.txt", 1u << 20}}) {
            const auto data = queue.newDataPath();
            const std::string content(size, 'x');
            // The content is written first because enqueue receives only the path of the data.
            ASSERT_TRUE(fileio::writeFileAtomically(data, content.data(), content.size(), 0600).ok());
            ASSERT_TRUE(queue.enqueue(key, data, "text/plain").ok());
        }
    }
    auto status = runVelmora({"status"});
    // Removed before the checks, so later tests on the same state folder do not count or upload
    // these two saves.
    std::filesystem::remove_all(journal);
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_TRUE(contains(status.out, "Velmora is not running.\n")) << status.out;
    EXPECT_TRUE(contains(status.out, "2 saves (4.0 MB) are not uploaded yet: they will upload at the next start\n"))
        << status.out;
    // The word "saves" in the expected line does not contain "saved", so this check does not clash
    // with it.
    EXPECT_FALSE(contains(status.out, "saved")) << status.out;
}

TEST(DriveInstance, ACrashedInstanceBlocksNothing) {
    pid_t crashed;
    {
        ServeInBackground serve;
        ASSERT_NE(serve.port, 0);
        ASSERT_TRUE(waitForStatus(serve));
        crashed = serve.pid;
    }  // SIGKILL: no stop sequence, the lock file and the status file stay
    EXPECT_TRUE(std::filesystem::exists(app::InstanceLock::defaultPath()));
    // The lock file still exists, yet it has no holder: the kernel drops a flock when the owning
    // process dies, so the file's presence alone means nothing.
    EXPECT_EQ(app::InstanceLock::holder(app::InstanceLock::defaultPath()), std::nullopt);
    EXPECT_EQ(runVelmora({"status"}).exitCode, 3);
    ServeInBackground next;
    ASSERT_NE(next.port, 0);
    // A different pid makes the next check meaningful: a pid left in the lock file by the killed
    // run could not pass for the new holder.
    EXPECT_NE(next.pid, crashed);
    EXPECT_EQ(app::InstanceLock::holder(app::InstanceLock::defaultPath()), next.pid);
}

// A bucket set up without its secret (no secret store kept it): the refusal says how to give it.
TEST(DriveInstance, MountWithoutTheSecretNamesTheEnvironmentVariable) {
    const auto configFile = paths::configDirectory() / "config.json";
    std::filesystem::create_directories(configFile.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before
    // mount reads it.
    std::ofstream(configFile) << R"({"accountId":"acct","accessKeyId":"AKID","bucketName":"photos"})";
    auto mount = runVelmora({"mount"});
    // Without this, the next test would find a configuration where it expects none.
    std::filesystem::remove(configFile);
    EXPECT_EQ(mount.exitCode, 1);
    EXPECT_TRUE(contains(mount.err, "velmora: Configuration incomplete: ")) << mount.err;
    EXPECT_TRUE(contains(mount.err, "VELMORA_SECRET_ACCESS_KEY")) << mount.err;
    // Exactly one newline means the whole refusal is a single line.
    EXPECT_EQ(std::count(mount.err.begin(), mount.err.end(), '\n'), 1) << mount.err;
}

TEST(DriveInstance, MountWithoutAConfigurationEndsWithTheControllersExplanation) {
    auto mount = runVelmora({"mount"});
    EXPECT_EQ(mount.exitCode, 1);
    EXPECT_EQ(mount.err, "velmora: Configuration incomplete: log in or bring your own bucket in Settings\n");
    // A mount that is refused leaves no status file and no held lock, so it cannot be mistaken for
    // a running drive.
    EXPECT_FALSE(std::filesystem::exists(app::StatusFile::defaultPath()));
    EXPECT_EQ(app::InstanceLock::holder(app::InstanceLock::defaultPath()), std::nullopt);
}

TEST(InstanceLock, HolderIsNamedAndTheLockEndsWithItsOwner) {
    // The test does not create the lock-test folder; acquire has to cope with it being absent.
    auto path = paths::runtimeDirectory() / "lock-test" / "instance.lock";
    {
        auto lock = app::InstanceLock::acquire(path);
        ASSERT_TRUE(lock.ok()) << lock.error().description;
        EXPECT_EQ(app::InstanceLock::holder(path), ::getpid());
        // flock locks belong to the open file, so a second acquire in this process is refused too.
        auto second = app::InstanceLock::acquire(path);
        ASSERT_FALSE(second.ok());
        // The code separates a lock held by someone else from other failures to acquire it.
        EXPECT_EQ(second.error().code, app::InstanceLock::kHeld);
        EXPECT_EQ(second.error().description, "Velmora is already running (pid " + std::to_string(::getpid()) + ")");
    }
    // Leaving the scope destroyed the lock object, which released the lock. The file can then be
    // locked again.
    EXPECT_EQ(app::InstanceLock::holder(path), std::nullopt);
    EXPECT_TRUE(app::InstanceLock::acquire(path).ok());
}

// ---- configuration from a terminal ----

class ConfigCommands : public testing::Test {
protected:
    void SetUp() override {
        if (!test::SecretServiceSession::toolsAvailable()) GTEST_SKIP() << "no Secret Service tools installed";
        // A configuration folder of this test's own (the commands run as children and inherit it).
        const char* previous = std::getenv("XDG_CONFIG_HOME");
        previousConfigHome_ = previous ? previous : "";
        ::setenv("XDG_CONFIG_HOME", test::makeTempDirectory("config").c_str(), 1);
        session_ = std::make_unique<test::SecretServiceSession>();
        ASSERT_TRUE(session_->started()) << session_->failure();
    }
    // Also runs when SetUp skipped the test: session_ is then null, the reset does nothing, and
    // previousConfigHome_ is empty, so the environment is left alone.
    void TearDown() override {
        session_.reset();
        if (!previousConfigHome_.empty()) ::setenv("XDG_CONFIG_HOME", previousConfigHome_.c_str(), 1);
    }
    // A pointer, so the session starts in SetUp after the check for the tools and ends in TearDown
    // before the environment is restored.
    std::unique_ptr<test::SecretServiceSession> session_;
    std::string previousConfigHome_;
};

// A desktop without a Secret Service: the secret is refused in one line that names the variable
// that gives it, and never said saved.
TEST(ConfigCommandsWithoutASecretStore, TheSecretIsRefusedWithTheWayToGiveItForARun) {
    test::SecretServiceSession bus(test::SecretServiceSession::Kind::busOnly);
    ASSERT_TRUE(bus.started()) << bus.failure();
    // The second argument of runVelmora is the child's standard input, here one line holding the
    // secret.
    auto set = runVelmora({"config", "set", "secretAccessKey"}, "the-secret\n");
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_EQ(set.out, "");
    EXPECT_TRUE(contains(set.err, "did not accept secretAccessKey")) << set.err;
    EXPECT_TRUE(contains(set.err, "VELMORA_SECRET_ACCESS_KEY")) << set.err;
    EXPECT_FALSE(contains(set.err, "the-secret")) << set.err;
    EXPECT_EQ(std::count(set.err.begin(), set.err.end(), '\n'), 1) << set.err;
}

TEST_F(ConfigCommands, SetAndShowRoundTripWithSecretsFromStandardInputOnly) {
    const std::string secret = "wJuaoMHzmHKAO/D6ANUZS+yTwIjjVP";
    for (auto [field, value] :
         std::vector<std::pair<std::string, std::string>>{{"accountId", "acc123"},
                                                          {"accessKeyId", "AKID"},
                                                          {"bucketName", "photos"},
                                                          {"customEndpoint", "http://127.0.0.1:9"},
                                                          {"encryptionEnabled", "true"},
                                                          {"localPort", "9100"},
                                                          {"cacheLimit", "5GB"},
                                                          {"userEmail", "ada@example.com"}}) {
        auto set = runVelmora({"config", "set", field, value});
        EXPECT_EQ(set.exitCode, 0) << field << ": " << set.err;
        EXPECT_EQ(set.out, field + " saved\n");
    }
    // Arguments can be seen in the process list, so a secret given as one is a usage error (2),
    // and the count below shows it was not stored on the way.
    auto onCommandLine = runVelmora({"config", "set", "secretAccessKey", secret});
    EXPECT_EQ(onCommandLine.exitCode, 2);
    EXPECT_EQ(session_->countItems("com.velmora.drive", "secretAccessKey"), 0);

    auto fromInput = runVelmora({"config", "set", "secretAccessKey"}, secret + "\n");
    EXPECT_EQ(fromInput.exitCode, 0) << fromInput.err;
    EXPECT_EQ(session_->countItems("com.velmora.drive", "secretAccessKey"), 1);

    auto show = runVelmora({"config", "show"});
    EXPECT_EQ(show.exitCode, 0);
    // The stored secret shows as a fixed mask and the missing passphrase as "(not set)". The cache
    // limit uses decimal units: 5GB becomes 5,000,000,000 bytes.
    for (const char* line :
         {"accountId: acc123\n", "accessKeyId: AKID\n", "secretAccessKey: ********\n", "bucketName: photos\n",
          "customEndpoint: http://127.0.0.1:9\n", "encryptionEnabled: true\n", "encryptionPassphrase: (not set)\n",
          "localPort: 9100\n", "cacheLimit: 5000000000 bytes\n", "userEmail: ada@example.com\n",
          "configured: yes\n"}) {
        EXPECT_TRUE(contains(show.out, line)) << line << "in:\n" << show.out;
    }
    EXPECT_FALSE(contains(show.out, secret));
    auto file = fileio::readFile(paths::configDirectory() / "config.json");
    ASSERT_TRUE(file.ok());
    std::string json(file->begin(), file->end());
    // Finding the bucket name proves this is the file the commands wrote, which gives weight to
    // the secret's absence from it.
    EXPECT_TRUE(contains(json, "photos"));
    EXPECT_FALSE(contains(json, secret));

    // An empty line removes the stored secret.
    auto cleared = runVelmora({"config", "set", "secretAccessKey"}, "\n");
    EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
    EXPECT_EQ(session_->countItems("com.velmora.drive", "secretAccessKey"), 0);
    EXPECT_TRUE(contains(runVelmora({"config", "show"}).out, "secretAccessKey: (not set)\n"));
}

TEST_F(ConfigCommands, RefusesBadFieldsAndValuesWithoutSaving) {
    // 0 and 65536 lie just outside the port range, "12ab" and "+80" are not plain digits, "bucket"
    // is not a field name (bucketName is), accountId lacks its value, and a passphrase is not
    // taken from the command line.
    const std::vector<std::vector<std::string>> refused = {
        {"config", "set", "localPort", "0"},
        {"config", "set", "localPort", "65536"},
        {"config", "set", "localPort", "12ab"},
        {"config", "set", "localPort", "+80"},
        {"config", "set", "encryptionEnabled", "maybe"},
        {"config", "set", "cacheLimit", "5 parsecs"},
        {"config", "set", "cacheLimit", "-1"},
        {"config", "set", "bucket", "x"},
        {"config", "set", "accountId"},
        {"config", "set", "encryptionPassphrase", "on-the-line"},
    };
    for (const auto& args : refused) {
        auto outcome = runVelmora(args);
        EXPECT_EQ(outcome.exitCode, 2) << args[2];
        EXPECT_FALSE(outcome.err.empty());
    }
    // Values that parse but would not work: refused in one line that says what would.
    const std::vector<std::pair<std::vector<std::string>, std::string>> unusable = {
        {{"config", "set", "cacheLimit", "1KB"},
         "velmora: cacheLimit not changed: the cache needs at least 100MB (a smaller one would drop files while they "
         "are used); give a size such as 5GB, or Automatic\n"},
        {{"config", "set", "localPort", "80"},
         "velmora: localPort not changed: ports below 1024 are for system services and need root; choose one from "
         "1024 to 65535\n"},
        {{"config", "set", "mountPath", "Velmora"},
         "velmora: mountPath not changed: a mount path is an absolute folder, such as " +
             (paths::homeDirectory() / "Velmora").string() + "\n"},
    };
    for (const auto& [args, line] : unusable) {
        auto outcome = runVelmora(args);
        EXPECT_EQ(outcome.exitCode, 2) << args[2];
        EXPECT_EQ(outcome.err, line);
    }
    // The limits themselves are accepted: exactly 100MB, port 1024 and an absolute path, each the
    // counterpart of a value refused above.
    for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
             {"cacheLimit", "100MB"}, {"localPort", "1024"}, {"mountPath", "/mnt/velmora"}}) {
        EXPECT_EQ(runVelmora({"config", "set", field, value}).exitCode, 0) << field;
    }
    std::filesystem::remove(paths::configDirectory() / "config.json");
    EXPECT_FALSE(std::filesystem::exists(paths::configDirectory() / "config.json"));
    EXPECT_EQ(session_->countItems("com.velmora.drive", "encryptionPassphrase"), 0);
}

TEST_F(ConfigCommands, ANewPassphraseKeepsTheOneItReplacesAndNothingChangesWhileTheStoreIsLocked) {
    auto first = runVelmora({"config", "set", "encryptionPassphrase"}, "first-pass\n");
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "encryptionPassphrase saved\n");
    auto second = runVelmora({"config", "set", "encryptionPassphrase"}, "second-pass\n");
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, "encryptionPassphrase saved; the earlier one is kept to open older files\n");
    auto third = runVelmora({"config", "set", "encryptionPassphrase"}, "third-pass\n");
    EXPECT_EQ(third.exitCode, 0) << third.err;

    config::KeychainHelper store;
    // Each replaced passphrase takes the next number, so a higher number is a later one: after
    // three settings the first is previous.1, the second previous.2, and the third is current,
    // with no previous.3.
    EXPECT_EQ(store.load("encryptionPassphrase"), "third-pass");
    EXPECT_EQ(store.load("encryptionPassphrase.previous.1"), "first-pass");
    EXPECT_EQ(store.load("encryptionPassphrase.previous.2"), "second-pass");
    EXPECT_EQ(session_->countItems("com.velmora.drive", "encryptionPassphrase.previous.3"), 0);

    auto show = runVelmora({"config", "show"});
    EXPECT_TRUE(contains(show.out, "previousEncryptionPassphrases: 2 kept\n")) << show.out;
    for (const char* value : {"first-pass", "second-pass", "third-pass"}) EXPECT_FALSE(contains(show.out, value));

    // An empty line would drop the current key: refused, not removed.
    auto emptied = runVelmora({"config", "set", "encryptionPassphrase"}, "\n");
    // Unlike secretAccessKey, where an empty line removes the stored value, an empty passphrase is
    // a refused input (2).
    EXPECT_EQ(emptied.exitCode, 2);
    EXPECT_EQ(store.load("encryptionPassphrase"), "third-pass");

    ASSERT_TRUE(session_->lockDefaultCollection());
    auto locked = runVelmora({"config", "set", "encryptionPassphrase"}, "fourth-pass\n");
    // A store that cannot be read is a failure (1), not a refused input (2).
    EXPECT_EQ(locked.exitCode, 1);
    EXPECT_TRUE(contains(locked.err, "the secret store could not be read, so the passphrase was not changed"))
        << locked.err;
    EXPECT_EQ(std::count(locked.err.begin(), locked.err.end(), '\n'), 1);
    EXPECT_EQ(session_->countItems("com.velmora.drive", "encryptionPassphrase"), 1);
    // No previous.3 means the current passphrase was not filed as an earlier one before the
    // command gave up.
    EXPECT_EQ(session_->countItems("com.velmora.drive", "encryptionPassphrase.previous.3"), 0);
    // While locked, the count is reported as unknown; showing 0 would suggest the earlier
    // passphrases were gone.
    EXPECT_TRUE(contains(runVelmora({"config", "show"}).out,
                         "previousEncryptionPassphrases: unknown (the secret store could not be read)\n"));
}

}  // namespace
}  // namespace velmora
