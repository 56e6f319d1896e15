/*
 * Runs a private D-Bus session bus and, for the keyring kind, a gnome-keyring-daemon on it, and
 * talks to both through the gdbus program. The bus has to come first: the address it prints goes
 * into the keyring's environment and into the later gdbus calls. A step that fails leaves a text
 * in failure_ and returns early, so the destructor has to cope with a session that is only half
 * started. The helpers at the top start children with pipes, read and wait against a deadline, and
 * end children.
 */
#include "support/SecretServiceSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/TestEnvironment.h"

extern char** environ;

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;

// When the start failed all three stay -1 and there is nothing to clean up. Otherwise the caller
// owns both descriptors, which it must close, and the pid, which it must reap.
struct Spawned {
    pid_t pid = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
};

// Starts `argv` with a pipe on stdin, stdout on a pipe (or /dev/null when not `captureOutput`)
// and stderr on /dev/null. `environment` empty means this process's environment.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
              bool captureOutput = true) {
    Spawned child;
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the children: a child that inherited the write
    // end of its own stdin would never see end of file there. The copies made by dup2 for
    // descriptors 0 and 1 do not carry the flag, so they survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0) return child;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (captureOutput) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        // The output pipe exists in this case too, so stdoutFd is valid and callers close it the
        // same way whatever `captureOutput` was.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, with 0 for success, so `rc` is tested rather
    // than errno. It looks args[0] up on PATH when the name holds no slash.
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment.empty() ? environ : env.data());
    // From here the parent gives up the child's pipe ends, started or not. While it still held
    // out[1], a read from out[0] would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return child;
    }
    child.pid = pid;
    child.stdinFd = in[1];
    child.stdoutFd = out[0];
    return child;
}

// Takes over `fd` and closes it on every path, since the close is what tells the child that its
// input is complete. A short write carries on where it stopped: when 4 of 10 bytes were taken, the
// next call offers the 6 bytes from offset 4.
void writeAllAndClose(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Reads until `done(text)` says so, the pipe closes, or the deadline passes.
template <typename Done>
std::string readUntil(int fd, Clock::time_point deadline, Done done) {
    std::string text;
    char buffer[4096];
    // The predicate sees the whole text so far, before the first wait and after each read. A read
    // takes whatever is there, up to 4096 bytes, so the result can run on past the point that
    // satisfied `done`.
    while (!done(text)) {
        // Worked out anew in each round, so that interrupted waits and small reads all draw on one
        // deadline. The cast rounds down: with 0.4 ms left it gives 0 and the loop ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        // 0 means that the time ran out. A closed pipe is no time-out: poll reports it as an
        // event, read hands over what is still buffered and then returns 0.
        if (n <= 0) break;
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Waits for `pid` until the deadline; kills it when it is still running then.
int reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        // WNOHANG makes waitpid return 0 while the child runs, which leaves room to look at the
        // clock. The child is asked about before the clock, so one that has already ended still
        // yields its exit code after the deadline.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A child ended by a signal has no exit code and gives -1, the same as one killed here.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stop(pid_t& pid) {
    // Besides making a second call harmless, this keeps kill() from getting -1 or 0, which address
    // whole groups of processes. SIGCONT goes out before SIGTERM because a process frozen by
    // suspendService() would leave SIGTERM pending, and reap() would then wait its full 5 seconds
    // before killing it.
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    reap(pid, Clock::now() + std::chrono::seconds(5));
    pid = -1;
}

// The environment of this process without DISPLAY and WAYLAND_DISPLAY, so no daemon can find a
// screen to put a prompt on.
std::vector<std::string> environmentWithoutDisplay() {
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // The "=" belongs to the prefix, so a variable whose name merely begins with DISPLAY is
        // kept.
        if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
        result.emplace_back(entry);
    }
    return result;
}

bool executableOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        // For the last entry `colon` is npos and substr takes all that is left. Empty entries are
        // skipped: "/a::/b" tries /a and /b.
        std::string dir(rest.substr(0, colon));
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds timeout) {
    CommandResult result;
    Spawned child = spawn(argv);
    if (child.pid < 0) return result;
    // One deadline covers reading and waiting together, so time spent on output is no longer
    // available to reap().
    auto deadline = Clock::now() + timeout;
    writeAllAndClose(child.stdinFd, input);
    // A predicate that is never satisfied reads until the child closes its stdout or the time is
    // up. Output gathered by then is kept even when the child has to be killed.
    result.output = readUntil(child.stdoutFd, deadline, [](const std::string&) { return false; });
    ::close(child.stdoutFd);
    result.exitCode = reap(child.pid, deadline);
    return result;
}

bool SecretServiceSession::toolsAvailable() {
    return executableOnPath("dbus-daemon") && executableOnPath("gnome-keyring-daemon") && executableOnPath("gdbus");
}

SecretServiceSession::SecretServiceSession(Kind kind) {
    // Saved before the first early return, because the destructor restores the variable for a
    // failed session too. The flag tells an unset variable from an empty one.
    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        hadPreviousAddress_ = true;
        previousAddress_ = previous;
    }
    if (kind == Kind::busOnly ? !executableOnPath("dbus-daemon") : !toolsAvailable()) {
        failure_ = "dbus-daemon, gnome-keyring-daemon or gdbus is not installed";
        return;
    }
    auto dir = makeTempDirectory("secret-service");
    auto environment = environmentWithoutDisplay();

    // The bus: its address is the first line it prints. Without a keyring, a configuration of its
    // own names no service folders, so nothing can be started on demand.
    std::vector<std::string> busCommand = {
        "dbus-daemon",      "--session", "--nofork", "--nopidfile", "--address=unix:path=" + (dir / "bus").string(),
        "--print-address=1"};
    if (kind == Kind::busOnly) {
        const auto configFile = dir / "bus.conf";
        FILE* file = std::fopen(configFile.c_str(), "w");
        if (!file) {
            failure_ = "the bus configuration could not be written";
            return;
        }
        // The folder is one of makeTempDirectory's, with nothing in its name to escape.
        const std::string text =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" +
            (dir / "bus").string() +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        std::fputs(text.c_str(), file);
        std::fclose(file);
        // The address now comes from the <listen> element. --session is dropped because it would
        // load the standard session configuration instead of this file.
        busCommand = {"dbus-daemon", "--config-file=" + configFile.string(), "--nofork", "--nopidfile",
                      "--print-address=1"};
    }
    Spawned bus = spawn(busCommand, environment);
    if (bus.pid < 0) {
        failure_ = "dbus-daemon did not start";
        return;
    }
    // Stored before the address is known, so that the destructor also ends a bus that never prints
    // one.
    busPid_ = bus.pid;
    ::close(bus.stdinFd);
    std::string printed = readUntil(bus.stdoutFd, Clock::now() + std::chrono::seconds(10),
                                    [](const std::string& t) { return t.find('\n') != std::string::npos; });
    ::close(bus.stdoutFd);
    // No newline means that the 10 seconds ran out or that the daemon ended before it had printed
    // a full line.
    if (printed.find('\n') == std::string::npos) {
        failure_ = "dbus-daemon printed no address";
        return;
    }
    address_ = printed.substr(0, printed.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (kind == Kind::busOnly) return;

    // The keyring, unlocked with a password on stdin (a fresh login keyring is created with it),
    // with keyring files and control socket of its own.
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::vector<std::string> keyringEnvironment;
    for (const auto& entry : environment) {
        // `environment` was copied before the setenv above and may still hold an earlier bus
        // address. Old entries are dropped rather than followed by new ones, since a lookup
        // usually stops at the first match.
        if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("XDG_DATA_HOME=") ||
            entry.starts_with("XDG_RUNTIME_DIR=")) {
            continue;
        }
        keyringEnvironment.push_back(entry);
    }
    keyringEnvironment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    keyringEnvironment.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    keyringEnvironment.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
    // Nobody reads this daemon's output, and a pipe that filled up would block it, hence
    // /dev/null. --foreground keeps the daemon in the process whose pid is stored, the one that
    // gets the signals and is waited for.
    Spawned keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                            keyringEnvironment, /*captureOutput=*/false);
    if (keyring.pid < 0) {
        failure_ = "gnome-keyring-daemon did not start";
        return;
    }
    keyringPid_ = keyring.pid;
    writeAllAndClose(keyring.stdinFd, "velmora-test-keyring\n");
    ::close(keyring.stdoutFd);

    // Ready once the service owns its name and the default collection exists.
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
        // This question goes to the bus itself, not to the service. A failed gdbus call returns an
        // empty text, which counts as "not yet" and leads to another round 50 ms later.
        std::string owned = gdbusCall({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                       "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"});
        if (owned.find("true") != std::string::npos) {
            std::string alias =
                gdbusCall({"--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets", "--method",
                           "org.freedesktop.Secret.Service.ReadAlias", "default"});
            // For an alias that is not set the service answers with the path "/", so a reply alone
            // is not enough: the path must lie below collection/.
            if (alias.find("/org/freedesktop/secrets/collection/") != std::string::npos) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failure_ = "the secret service did not come up with a default collection";
}

SecretServiceSession::~SecretServiceSession() {
    // The keyring is a client of the bus and is ended before it. Daemons that never started still
    // have pid -1, which stop() ignores.
    stop(keyringPid_);
    stop(busPid_);
    if (hadPreviousAddress_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

std::string SecretServiceSession::gdbusCall(const std::vector<std::string>& methodAndArguments) {
    // gdbus gives up after 5 seconds, well before the 10 seconds after which runCommand() kills
    // it, so a frozen service leads to an ordinary failed call.
    std::vector<std::string> argv = {"gdbus", "call", "--address", address_, "--timeout", "5"};
    argv.insert(argv.end(), methodAndArguments.begin(), methodAndArguments.end());
    CommandResult result = runCommand(argv, {}, std::chrono::seconds(10));
    // Empty can stand for failure because a successful call prints at least "()".
    return result.exitCode == 0 ? result.output : std::string();
}

bool SecretServiceSession::lockDefaultCollection() {
    std::string alias = gdbusCall({"--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                                   "--method", "org.freedesktop.Secret.Service.ReadAlias", "default"});
    // The reply looks like (objectpath '/org/freedesktop/secrets/collection/login',) and the path
    // is what stands between the first two quotes.
    auto start = alias.find('\'');
    auto end = start == std::string::npos ? std::string::npos : alias.find('\'', start + 1);
    if (end == std::string::npos) return false;
    std::string collection = alias.substr(start + 1, end - start - 1);
    std::string locked = gdbusCall({"--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                                    "--method", "org.freedesktop.Secret.Service.Lock", "['" + collection + "']"});
    // Lock returns the objects it locked and a prompt path. A collection that would first need a
    // prompt is not in that list, so this gives false.
    return locked.find(collection) != std::string::npos;
}

bool SecretServiceSession::suspendService() {
    // Until resumeService(), calls to the service end in gdbus's time-out, and countItems() then
    // returns -1.
    return keyringPid_ > 0 && ::kill(keyringPid_, SIGSTOP) == 0;
}

bool SecretServiceSession::resumeService() {
    return keyringPid_ > 0 && ::kill(keyringPid_, SIGCONT) == 0;
}

int SecretServiceSession::countItems(const std::string& service, const std::string& account) {
    // Attribute values are our own test constants (no quotes inside).
    std::string output = gdbusCall({"--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                                    "--method", "org.freedesktop.Secret.Service.SearchItems",
                                    "{'service': '" + service + "', 'account': '" + account + "'}"});
    // -1 says that the call failed, as opposed to 0 for no match.
    if (output.empty()) return -1;
    int count = 0;
    // SearchItems returns two lists, unlocked and locked items, and both are counted in one pass
    // over the text. The opening quote is part of the search text, so each path counts once: one
    // unlocked and one locked item give 2.
    for (std::size_t at = output.find("'/org/freedesktop/secrets/collection/"); at != std::string::npos;
         at = output.find("'/org/freedesktop/secrets/collection/", at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace velmora::test
