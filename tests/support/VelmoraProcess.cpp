/*
 * Starts the velmora program with posix_spawn, its standard streams tied to pipes, and turns what
 * it prints and how it ends into plain values. runVelmora is for commands that finish: it feeds
 * the input, polls for the exit and collects both outputs. ServeInBackground is for the server: it
 * learns the port from the first line printed and keeps the process until it is killed, found to
 * have ended, or the object goes. In that struct, pid is above 0 just while there is a child still
 * to be reaped.
 */
#include "support/VelmoraProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace velmora::test {

using namespace std::chrono_literals;

namespace {
// Reads until end of file, which a pipe gives once its write ends are closed; that is why the
// caller closes its own copies first.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}
}  // namespace

Outcome runVelmora(const std::vector<std::string>& args, const std::string& input) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child must not keep the spare ends: holding in[1] itself, it would never see the end of
    // its own input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> all = {VELMORA_EXECUTABLE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of `all`, so that vector must stay unchanged until the
    // spawn.
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, VELMORA_EXECUTABLE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) return {};
    (void)!::write(in[1], input.data(), input.size());  // small: fits the pipe
    ::close(in[1]);
    Outcome outcome;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    outcome.out = drain(out[0]);
    outcome.err = drain(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    // An exit with 3 gives 3; death by a signal and the time-out both give -1.
    outcome.exitCode = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return outcome;
}

ServeInBackground::ServeInBackground(const std::vector<std::string>& extraArguments) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Port 0 lets the server take a free port, so parallel runs do not collide; the real number is
    // read from its output.
    std::vector<std::string> arguments = {VELMORA_EXECUTABLE, "serve", "--port", "0"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, VELMORA_EXECUTABLE, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = ::fdopen(fds[0], "r");
    char line[512];
    const std::string prefix = "Velmora WebDAV Server running on 127.0.0.1:";
    // fgets waits for a full line or for end of file, so a server that dies early leaves port at
    // 0.
    if (pid > 0 && std::fgets(line, sizeof line, out)) {
        std::string text(line);
        // Text after the prefix such as "45123" and a newline gives 45123, as stoi stops at the
        // first character that is no digit.
        if (text.rfind(prefix, 0) == 0) port = static_cast<std::uint16_t>(std::stoi(text.substr(prefix.size())));
    }
}
ServeInBackground::~ServeInBackground() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
}
// Returns the raw status of waitpid, not the exit code: on Linux an exit with 3 comes back as 768
// and needs WEXITSTATUS. After a time-out the child still runs and pid is kept.
int ServeInBackground::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(10ms);
    }
    // The child is reaped and its number may be used again, so pid is cleared to keep kill() and
    // the destructor from hitting a stranger.
    pid = -1;
    return status;
}

void ServeInBackground::kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace velmora::test
