#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/RawClient.h"

extern char** environ;

namespace velmora {
namespace {

// Runs `velmora serve --port 0` as a child with its standard output on a pipe.
struct ServeProcess {
    pid_t pid = -1;
    FILE* out = nullptr;

    ServeProcess() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const char* argv[] = {VELMORA_EXECUTABLE, "serve", "--port", "0", nullptr};
        if (posix_spawn(&pid, VELMORA_EXECUTABLE, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
    }
    ~ServeProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out) std::fclose(out);
    }
    std::string readLine() {
        char line[512];
        return std::fgets(line, sizeof line, out) ? std::string(line) : std::string();
    }
    int stop(int signal) {
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

TEST(ServeCommand, AnswersOptionsAndStopsCleanlyOnSignals) {
    for (int signal : {SIGTERM, SIGINT}) {
        ServeProcess serve;
        ASSERT_GT(serve.pid, 0);
        std::string line = serve.readLine();
        const std::string prefix = "Velmora WebDAV Server running on 127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        auto port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
        auto response = test::parseResponse(test::roundTrip(port, "OPTIONS /Velmora HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(response.header("DAV"), "1, 2");
        int status = serve.stop(signal);
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << signal;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
}  // namespace velmora
