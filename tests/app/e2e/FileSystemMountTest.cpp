// End to end on Linux: `velmora mount` with the drive's own file system (the default), against the
// signature-checking S3 test server: files written, renamed and deleted at ~/Velmora end up in the
// bucket; `velmora unmount` leaves no mount behind; a drive killed while mounted leaves a dead
// mount that the next start clears before it mounts again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/util/Paths.h"
#include "support/S3TestServer.h"
#include "support/TestEnvironment.h"
#include "support/VelmoraProcess.h"

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the system's mount list has a mount at `point`.
bool listedAsMounted(const fs::path& point) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, where;
    std::string rest;
    while (mounts >> device >> where && std::getline(mounts, rest))
        if (where == point.string()) return true;
    return false;
}

class FileSystemMount : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
        auto& s3 = test::S3TestServer::instance();
        ASSERT_TRUE(s3.available()) << s3.startError();
        bucket_ = s3.createBucket("filesystem");
        ::setenv("VELMORA_SECRET_ACCESS_KEY", s3.secretAccessKey().c_str(), 1);
        auto dir = paths::configDirectory();
        fs::create_directories(dir);
        // No mount path or method given: the defaults of a first run.
        std::ofstream(dir / "config.json") << R"({"accountId":"local","accessKeyId":"S3RVER","bucketName":")" << bucket_
                                           << R"(","customEndpoint":")" << s3.endpoint() << R"(","localPort":)" << test::freeLoopbackPort() << "}";
        root_ = paths::homeDirectory() / "Velmora";
    }

    void TearDown() override {
        stop(SIGTERM);
        if (listedAsMounted(root_)) (void)std::system(("fusermount3 -u -z '" + root_.string() + "'").c_str());
        ::unsetenv("VELMORA_SECRET_ACCESS_KEY");
    }

    // Starts `velmora mount` in the background; true once the file system answers at root_.
    bool mount() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        log_ = test::makeTempDirectory("mount-log") / "out.txt";
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const char* argv[] = {VELMORA_EXECUTABLE, "mount", nullptr};
        if (posix_spawn(&pid_, VELMORA_EXECUTABLE, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 300 && pid_ > 0; ++i) {
            auto status = test::runVelmora({"status"});
            if (status.out.find("Mounted: yes") != std::string::npos) return true;
            if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the drive did not mount: " << readFile(log_);
        return false;
    }

    int stop(int signal) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    bool uploadsSettled() {
        for (int i = 0; i < 300; ++i) {
            auto status = test::runVelmora({"status"});
            if (status.out.find("Pending uploads: 0") != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string bucket_;
    fs::path root_;
    fs::path log_;
    pid_t pid_ = -1;
};

TEST_F(FileSystemMount, FilesAtTheMountEndUpInTheBucketAndUnmountLeavesNothingMounted) {
    ASSERT_TRUE(mount());
    auto status = test::runVelmora({"status"});
    EXPECT_NE(status.out.find("Mount path: " + root_.string()), std::string::npos) << status.out;

    const std::map<std::string, std::string> tree = {
        {"notes.txt", "first notes\n"},
        {"Projects/plan one.md", "# plan\n"},
        {"Projects/drafts/\xc3\xa9t\xc3\xa9.txt", "summer"},
        {"Projects/drafts/empty.txt", ""},
        {"Trash me/deep/b.txt", "b"},
    };
    for (const auto& [name, content] : tree) {
        fs::create_directories((root_ / name).parent_path());
        std::ofstream(root_ / name, std::ios::binary) << content;
    }
    // What a program closed is there at once, through the same mount.
    for (const auto& [name, content] : tree) EXPECT_EQ(readFile(root_ / name), content) << name;
    fs::rename(root_ / "Projects", root_ / "Archive");
    fs::remove_all(root_ / "Trash me");
    ASSERT_TRUE(uploadsSettled());

    auto unmount = test::runVelmora({"unmount"});
    EXPECT_EQ(unmount.exitCode, 0) << unmount.out << unmount.err;
    int exit = 0;
    ::waitpid(pid_, &exit, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << readFile(log_);
    EXPECT_FALSE(listedAsMounted(root_));

    std::vector<std::string> keys;
    for (const auto& key : test::S3TestServer::instance().listKeys(bucket_))
        if (key.back() != '/' && !key.starts_with(".velmora/")) keys.push_back(key);  // the safety net aside
    EXPECT_EQ(keys, (std::vector<std::string>{"Archive/drafts/empty.txt", "Archive/drafts/\xc3\xa9t\xc3\xa9.txt",
                                              "Archive/plan one.md", "notes.txt"}));
    EXPECT_EQ(test::S3TestServer::instance().getObject(bucket_, "Archive/plan one.md"), "# plan\n");
}

TEST_F(FileSystemMount, AMountLeftByAKilledDriveIsClearedAtTheNextStart) {
    ASSERT_TRUE(mount());
    std::ofstream(root_ / "kept.txt") << "kept";
    ASSERT_EQ(readFile(root_ / "kept.txt"), "kept");
    stop(SIGKILL);
    // Nobody serves the mount now: the kernel says so.
    struct stat info {};
    ASSERT_NE(::stat(root_.c_str(), &info), 0);
    EXPECT_EQ(errno, ENOTCONN);

    ASSERT_TRUE(mount());
    EXPECT_EQ(readFile(root_ / "kept.txt"), "kept");
    EXPECT_TRUE(uploadsSettled());
    EXPECT_EQ(test::S3TestServer::instance().getObject(bucket_, "kept.txt"), "kept");
}

}  // namespace
}  // namespace velmora
