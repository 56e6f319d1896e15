#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "UiTestSupport.h"
#include "app/InstanceChannel.h"
#include "app/InstanceLock.h"
#include "support/VelmoraProcess.h"
#include "ui/InstanceServer.h"
#include "ui/StatusItemManager.h"

extern char** environ;

namespace velmora::ui {
namespace {

using namespace velmora::ui::test;
using namespace std::chrono_literals;
using app::InstanceChannel;

// Asks on another thread while this one runs the event loop the server answers on.
std::optional<std::string> askWhileServing(const std::filesystem::path& path, const std::string& request) {
    auto answer = std::async(std::launch::async, [&] { return InstanceChannel::ask(path, request, 10s); });
    waitUntil([&] { return answer.wait_for(0ms) == std::future_status::ready; });
    return answer.get();
}

// The tray's socket answers its requests: "show" shows the window, "stop" stops the drive and
// leaves the tray with its Start item; what is not a request gets no answer.
TEST(TrayInstance, TheSocketShowsTheWindowAndStopsTheDriveLeavingTheTrayToStartIt) {
    DriveFixture f;
    StatusItemManager items({*f.state, f.configStore, f.urls, [] {}, [] {}});
    items.setup();
    bool started = false;
    f.state->startDrive([&] { started = true; });
    ASSERT_TRUE(waitUntil([&] { return started; }));
    ASSERT_TRUE(f.state->isMounted());

    const auto path = velmora::test::makeTempDirectory("tray") / "tray.socket";
    int shown = 0;
    InstanceServer server(path, {[&] { ++shown; },
                                 [&](std::function<void(std::string)> answer) {
                                     f.state->stopDrive([&, answer] {
                                         answer(InstanceChannel::kStopped + std::to_string(f.state->savesKeptAtStop()));
                                     });
                                 }});
    ASSERT_TRUE(server.listen());

    EXPECT_EQ(askWhileServing(path, InstanceChannel::kShow), InstanceChannel::kShown);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(askWhileServing(path, "quit"), std::nullopt);
    EXPECT_EQ(askWhileServing(path, InstanceChannel::kStop), std::string(InstanceChannel::kStopped) + "0");
    EXPECT_FALSE(f.state->isMounted());
    ASSERT_TRUE(waitUntil([&] {
        for (QAction* action : items.menu()->actions()) {
            if (action->text() == "Start") return true;
        }
        return false;
    }));

    // A client that never sends a line is dropped; the server answers the next one.
    const int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(idle, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(askWhileServing(path, InstanceChannel::kShow), InstanceChannel::kShown);
    ::close(idle);
}

// The tray program itself, twice: the second start brings the first one's window forward and
// ends (no second icon); `velmora unmount` stops the first one's drive and leaves it running.
TEST(TrayInstance, ASecondStartShowsTheFirstOnesWindowAndUnmountLeavesTheTrayRunning) {
    application();  // the offscreen platform, for the programs started here too
    std::vector<std::string> all = {VELMORA_EXECUTABLE};
    std::vector<char*> argv = {all[0].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t first = -1;
    ASSERT_EQ(::posix_spawn(&first, VELMORA_EXECUTABLE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    struct Ender {
        pid_t pid;
        ~Ender() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } ender{first};
    ASSERT_TRUE(waitUntil(
        [&] {
            return InstanceChannel::ask(InstanceChannel::defaultPath(), InstanceChannel::kShow, 1s) ==
                   InstanceChannel::kShown;
        },
        20s));
    EXPECT_EQ(app::InstanceLock::holder(InstanceChannel::lockPath()), first);

    auto second = velmora::test::runVelmora({});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, "Velmora is already running: its window is shown.\n");

    auto unmount = velmora::test::runVelmora({"unmount"});
    EXPECT_EQ(unmount.exitCode, 0) << unmount.err;
    EXPECT_TRUE(unmount.out.find("the tray application keeps running") != std::string::npos) << unmount.out;
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);  // still running

    auto status = velmora::test::runVelmora({"status"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_TRUE(status.out.find("Status: Not set up: log in or bring your own bucket in Settings\n") !=
                std::string::npos)
        << status.out;

    ::kill(first, SIGTERM);
    int exit = 0;
    ASSERT_EQ(::waitpid(first, &exit, 0), first);
    ender.pid = -1;
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
    EXPECT_EQ(app::InstanceLock::holder(InstanceChannel::lockPath()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(InstanceChannel::defaultPath()));
}

}  // namespace
}  // namespace velmora::ui
