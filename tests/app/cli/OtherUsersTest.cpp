// `velmora serve` answers only its own user unless --allow-other-users is given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/process/PosixProcessRunner.h"
#include "support/RawClient.h"

extern char** environ;

namespace velmora {
namespace {

// `velmora serve --port 0` plus `extra` arguments, in the background; killed at the end.
class Serve {
public:
    explicit Serve(const std::vector<std::string>& extra) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {VELMORA_EXECUTABLE, "serve", "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, VELMORA_EXECUTABLE, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
        char line[512];
        const std::string prefix = "Velmora WebDAV Server running on 127.0.0.1:";
        if (pid_ > 0 && std::fgets(line, sizeof line, out_)) {
            std::string text(line);
            if (text.rfind(prefix, 0) == 0) port = static_cast<std::uint16_t>(std::stoi(text.substr(prefix.size())));
        }
    }
    ~Serve() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_) std::fclose(out_);
    }
    Serve(const Serve&) = delete;
    Serve& operator=(const Serve&) = delete;

    std::uint16_t port = 0;

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

// The status line of OPTIONS /Velmora sent by curl running as `uid`.
std::string optionsAs(uid_t uid, std::uint16_t port) {
    process::PosixProcessRunner runner;
    std::vector<std::string> arguments = {"--reuid=" + std::to_string(uid),
                                          "--regid=" + std::to_string(uid),
                                          "--clear-groups",
                                          "curl",
                                          "-sS",
                                          "-i",
                                          "-X",
                                          "OPTIONS",
                                          "--max-time",
                                          "20",
                                          "http://127.0.0.1:" + std::to_string(port) + "/Velmora"};
    auto out = runner.run("setpriv", arguments);
    if (!out.ok()) return "setpriv failed: " + out.error().description;
    return test::parseResponse(out->standardOutput).statusLine;
}

TEST(OtherUsers, ServeRefusesThemByDefaultAndServesItsOwnUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root (CI runs as root)";
    Serve serve({});
    ASSERT_NE(serve.port, 0);
    EXPECT_EQ(optionsAs(65534, serve.port), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(optionsAs(::geteuid(), serve.port), "HTTP/1.1 200 OK");
}

TEST(OtherUsers, AllowOtherUsersServesThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root (CI runs as root)";
    Serve serve({"--allow-other-users"});
    ASSERT_NE(serve.port, 0);
    EXPECT_EQ(optionsAs(65534, serve.port), "HTTP/1.1 200 OK");
}

TEST(OtherUsers, TheSwitchBelongsToServeAndMountOnly) {
    process::PosixProcessRunner runner;
    for (const char* command : {"serve", "mount"}) {
        auto help = runner.run(VELMORA_EXECUTABLE, {command, "--help"});
        ASSERT_TRUE(help.ok());
        EXPECT_NE(help->standardOutput.find("--allow-other-users"), std::string::npos) << command;
    }
    auto status = runner.run(VELMORA_EXECUTABLE, {"status", "--allow-other-users"});
    ASSERT_TRUE(status.ok());
    EXPECT_NE(status->exitStatus, 0);
}

}  // namespace
}  // namespace velmora
