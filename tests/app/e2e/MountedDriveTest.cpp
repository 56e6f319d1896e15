// End to end on Linux: `velmora mount` under a private session bus, against the signature-checking
// S3 test server; files written, renamed, deleted and read back through the GVfs FUSE path;
// `velmora unmount`; the bucket holds what the file system showed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/process/PosixProcessRunner.h"
#include "core/util/Paths.h"
#include "support/S3TestServer.h"
#include "support/TestEnvironment.h"
#include "support/VelmoraProcess.h"

// Handed to posix_spawn, so the drive inherits the variables SetUp puts in place with setenv.
extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file manager's FUSE daemon uploads a written file when the kernel releases it, which comes
// after close() has returned; a read straight after the write can still meet the empty file the
// create made. What was written must be there within a few seconds.
std::string readOnceWritten(const fs::path& path, const std::string& expected) {
    // Up to 200 reads with 100 ms between them, so about 20 seconds at the longest. The last
    // content read is returned even when it never matched, which lets the caller's comparison show
    // what was there instead.
    std::string got;
    for (int i = 0; i < 200; ++i) {
        got = readFile(path);
        if (got == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
}

// Finds the line that begins with the name and ": " and returns what follows: "Mounted: yes" asked
// for "Mounted" drops 7 + 2 characters and gives "yes". A field that is not shown gives an empty
// string, which mount() takes to mean not yet mounted.
std::string statusField(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    return {};
}

class MountedDrive : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp at once but TearDown still runs; both process ids are then still -1,
        // so it signals nothing.
        for (const char* tool : {"/usr/bin/gio", "/usr/bin/dbus-daemon", "/usr/libexec/gvfsd-dav", "/dev/fuse"})
            if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs GVfs)";
        auto& s3 = test::S3TestServer::instance();
        ASSERT_TRUE(s3.available()) << s3.startError();
        bucket_ = s3.createBucket("mounted");

        process::RunOptions options;
        options.timeout = 20s;
        // With --fork the command returns while the bus lives on in the background, so the time
        // limit covers only its start. Address and process id are printed to descriptor 1, which
        // the runner captures.
        auto bus = runner_.run("dbus-daemon", {"--session", "--fork", "--nopidfile", "--print-address=1", "--print-pid=1"},
                               options);
        ASSERT_TRUE(bus.ok() && bus->exitStatus == 0);
        // The address is the first line, the process id the second. The address must be in the
        // environment before the drive or gio starts, as they find the private bus through it.
        std::istringstream lines(bus->standardOutput);
        std::string address;
        std::getline(lines, address);
        lines >> busPid_;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ::setenv("VELMORA_SECRET_ACCESS_KEY", s3.secretAccessKey().c_str(), 1);

        auto dir = paths::configDirectory();
        fs::create_directories(dir);
        // The secret key is not written here; the drive gets it from the environment. The mount
        // method is named because this test is about GVfs, not the default.
        std::ofstream(dir / "config.json") << R"({"accountId":"local","accessKeyId":"S3RVER","bucketName":")" << bucket_
                                           << R"(","customEndpoint":")" << s3.endpoint() << R"(","localPort":)"
                                           << test::freeLoopbackPort() << R"(,"mountMethod":"gvfs"})";
    }

    void TearDown() override {
        if (mountPid_ > 0) {
            ::kill(mountPid_, SIGTERM);
            ::waitpid(mountPid_, nullptr, 0);
        }
        // The bus goes after the drive, which may still need it to unmount. It forked itself away
        // and is not our child, so there is no waitpid for it; the pause below gives it time to
        // end.
        if (busPid_ > 0) ::kill(busPid_, SIGTERM);
        // Needs XDG_RUNTIME_DIR in the environment. The unmount is lazy (-z), so a busy folder is
        // detached too, and its result is ignored because the mount may already be gone.
        const fs::path fuseRoot = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "gvfs";
        std::this_thread::sleep_for(300ms);
        (void)runner_.run("fusermount3", {"-u", "-z", fuseRoot.string()});
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("VELMORA_SECRET_ACCESS_KEY");
    }

    // Starts `velmora mount` in the background; returns the mounted path once status says so.
    fs::path mount() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        auto log = test::makeTempDirectory("mount-log") / "out.txt";
        // The actions run in the order they are added: this one creates and empties the log, the
        // next opens the same file for stderr without truncating it.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const char* argv[] = {VELMORA_EXECUTABLE, "mount", nullptr};
        if (posix_spawn(&mountPid_, VELMORA_EXECUTABLE, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            mountPid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Up to 600 rounds with 100 ms between them, so a minute plus the time the status commands
        // take. A failed spawn skips the loop and goes straight to the failure message.
        for (int i = 0; i < 600 && mountPid_ > 0; ++i) {
            auto status = test::runVelmora({"status"});
            fs::path path = statusField(status.out, "Mount path");
            // A mount path is shown only once it is there.
            if (!path.empty()) {
                EXPECT_TRUE(fs::is_directory(path)) << path << " shown before it exists";
                EXPECT_EQ(statusField(status.out, "Mounted"), "yes");
                return path;
            }
            // WNOHANG gives 0 while the drive still runs. Anything else means it has ended, and
            // the id is cleared so that TearDown does not signal or wait for a process that is
            // already reaped.
            if (::waitpid(mountPid_, nullptr, WNOHANG) != 0) {
                mountPid_ = -1;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the drive did not mount: " << readFile(log);
        return {};
    }

    bool uploadsSettled() {
        for (int i = 0; i < 600; ++i) {
            auto status = test::runVelmora({"status"});
            std::string pending = statusField(status.out, "Pending uploads");
            // Only the start of the value is compared, so text after the count does not matter;
            // "10" does not match, and neither does the empty value of a missing field.
            if (pending.rfind("0", 0) == 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    process::PosixProcessRunner runner_;
    std::string bucket_;
    pid_t busPid_ = -1;
    pid_t mountPid_ = -1;
};

TEST_F(MountedDrive, FilesThroughTheFusePathEndUpInTheBucket) {
    fs::path root = mount();
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(fs::is_directory(root)) << root << [&] {
        auto listed = runner_.run("gio", {"mount", "-l"});
        auto ls = runner_.run("ls", {"-la", root.parent_path().string()});
        return (listed.ok() ? listed->standardOutput + listed->standardError : std::string()) +
               (ls.ok() ? ls->standardOutput + ls->standardError : std::string()) + test::runVelmora({"status"}).out;
    }();

    const std::map<std::string, std::string> tree = {
        {"notes.txt", "first notes\n"},
        {"Projects/plan one.md", "# plan\n"},
        {"Projects/drafts/\xc3\xa9t\xc3\xa9.txt", "summer"},
        {"Projects/drafts/empty.txt", ""},
        {"Trash me/a.txt", "a"},
        {"Trash me/deep/b.txt", "b"},
    };
    for (const auto& [name, content] : tree) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name, std::ios::binary) << content;
    }
    std::string big(5 << 20, 'B');
    std::ofstream(root / "Projects/big.bin", std::ios::binary) << big;
    for (const auto& [name, content] : tree) EXPECT_EQ(readOnceWritten(root / name, content), content) << name;
    EXPECT_TRUE(readOnceWritten(root / "Projects/big.bin", big) == big);

    fs::rename(root / "Projects", root / "Archive");
    fs::remove_all(root / "Trash me");
    ASSERT_TRUE(uploadsSettled());

    // Read back from the bucket, not the cache.
    fs::remove_all(paths::cacheDirectory());
    EXPECT_EQ(readFile(root / "Archive/drafts/\xc3\xa9t\xc3\xa9.txt"), "summer");
    EXPECT_TRUE(readFile(root / "Archive/big.bin") == big);
    EXPECT_FALSE(fs::exists(root / "Trash me"));
    EXPECT_FALSE(fs::exists(root / "Projects"));

    // tar reads each file whole and fails when its time or size changes while it reads: a file's
    // time must not move once it is opened. GVfs's FUSE daemon shows a file it just created empty,
    // and moved, with no time (1970) for about a second whatever the server answers; the times
    // are read once they settled, before tar opens every file.
    auto timesSettled = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(root / "Archive")) {
            struct stat info {};
            if (::stat(entry.path().c_str(), &info) != 0 || info.st_mtime < 946684800) return false;  // before 2000
        }
        return true;
    };
    for (int i = 0; i < 50 && !timesSettled(); ++i) std::this_thread::sleep_for(100ms);
    auto archive = test::makeTempDirectory("tar") / "archive.tar";
    auto tarred = runner_.run("tar", {"cf", archive.string(), "-C", root.string(), "Archive", "notes.txt"});
    ASSERT_TRUE(tarred.ok());
    EXPECT_EQ(tarred->exitStatus, 0) << tarred->standardError;
    auto listedTar = runner_.run("tar", {"tvf", archive.string()});
    ASSERT_TRUE(listedTar.ok());
    EXPECT_EQ(listedTar->standardOutput.find(" 1970-"), std::string::npos) << listedTar->standardOutput;

    // The home link follows the drive (homeLink is on by default) and goes with it.
    const fs::path homeLink = paths::homeDirectory() / "Velmora";
    EXPECT_EQ(fs::read_symlink(homeLink), root);

    auto unmount = test::runVelmora({"unmount"});
    EXPECT_EQ(unmount.exitCode, 0) << unmount.out << unmount.err;
    int status = 0;
    ::waitpid(mountPid_, &status, 0);
    mountPid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fs::symlink_status(homeLink).type(), fs::file_type::not_found);

    std::vector<std::string> keys;
    for (const auto& key : test::S3TestServer::instance().listKeys(bucket_))
        if (key.back() != '/' && !key.starts_with(".velmora/")) keys.push_back(key);  // the safety net aside
    EXPECT_EQ(keys, (std::vector<std::string>{"Archive/big.bin", "Archive/drafts/empty.txt",
                                              "Archive/drafts/\xc3\xa9t\xc3\xa9.txt", "Archive/plan one.md", "notes.txt"}));
    EXPECT_EQ(test::S3TestServer::instance().getObject(bucket_, "notes.txt"), "first notes\n");
}

}  // namespace
}  // namespace velmora
