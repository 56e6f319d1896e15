#include "app/process/PosixProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmora::process {
namespace {

using Clock = std::chrono::steady_clock;

Error processError(ErrorCode code, const std::string& what, int errnoValue) {
    std::string description = what;
    if (errnoValue != 0) description += std::string(": ") + std::strerror(errnoValue);
    return Error{kErrorDomain, code, description};
}

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Descriptor read;
    Descriptor write;
};

// Both ends close on exec, so no other program started meanwhile inherits them.
bool makePipe(Pipe& pipe) {
    int fds[2];
#ifdef __linux__
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    pipe.read = Descriptor(fds[0]);
    pipe.write = Descriptor(fds[1]);
    return true;
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A write to the input pipe of a program that has already exited raises SIGPIPE, which would end
// this whole process. Where the system allows it per descriptor (macOS) that is switched off on
// the pipe; elsewhere SIGPIPE is blocked on this thread for the exchange and a SIGPIPE raised by
// our own write is taken off the thread's pending set before the old mask returns.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
        active_ = pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0;
    }
    ~SigpipeGuard() {
        if (!active_) return;
#ifdef __linux__
        if (raised_ && !pendingBefore_) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            timespec zero{0, 0};
            while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
#endif
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    void noteRaised() { raised_ = true; }

private:
    sigset_t previous_{};
    bool active_ = false;
    bool pendingBefore_ = false;
    bool raised_ = false;
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool actionsReady = false;
    bool attributesReady = false;
    ~SpawnSetup() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attributesReady) posix_spawnattr_destroy(&attributes);
    }
};

int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 255;
}

void waitBlocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Reads what is available now, keeping at most `limit` bytes in `text`. At the end of the stream
// (or on an error that ends it) the descriptor is closed.
void readAvailable(Descriptor& fd, std::string& text, std::size_t limit) {
    std::array<char, 16384> buffer{};
    while (fd.isOpen()) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            std::size_t room = text.size() < limit ? limit - text.size() : 0;
            text.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.close();  // end of stream, or an error that ends it
    }
}

}  // namespace

Result<ProcessOutput> PosixProcessRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                              const RunOptions& options) {
    if (program.empty()) return processError(kCannotStart, "Cannot run a program without a name", 0);

    Pipe out;
    Pipe err;
    Pipe in;
    const bool feedInput = options.standardInput.has_value();
    if (!makePipe(out) || !makePipe(err) || (feedInput && !makePipe(in))) {
        return processError(kCannotStart, "Cannot create pipes for " + program, errno);
    }

    SpawnSetup setup;
    if (posix_spawn_file_actions_init(&setup.actions) != 0) {
        return processError(kCannotStart, "Cannot prepare " + program, errno);
    }
    setup.actionsReady = true;
    if (posix_spawnattr_init(&setup.attributes) != 0) {
        return processError(kCannotStart, "Cannot prepare " + program, errno);
    }
    setup.attributesReady = true;

    if (feedInput) {
        posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
#if defined(__GLIBC__) && defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 34)
    // Descriptors of this process that lack close-on-exec (sockets, cache files) stay here.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
#endif

    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&setup.attributes, flags);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    posix_spawnattr_setsigmask(&setup.attributes, &emptyMask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SigpipeGuard sigpipeGuard;
    pid_t pid = 0;
    const auto deadline = Clock::now() + options.timeout;
    int spawnError = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (spawnError != 0) return processError(kCannotStart, "Cannot run " + program, spawnError);

    out.write.close();
    err.write.close();
    in.read.close();
    setNonBlocking(out.read.get());
    setNonBlocking(err.read.get());
    std::string_view pendingInput;
    if (feedInput) {
        pendingInput = *options.standardInput;
        setNonBlocking(in.write.get());
#ifdef F_SETNOSIGPIPE
        ::fcntl(in.write.get(), F_SETNOSIGPIPE, 1);
#endif
        if (pendingInput.empty()) in.write.close();
    }

    ProcessOutput result;
    bool exited = false;
    int waitStatus = 0;
    int idleSliceMs = 1;
    while (true) {
        if (!exited) {
            pid_t r = ::waitpid(pid, &waitStatus, WNOHANG);
            if (r == pid) {
                exited = true;
            } else if (r < 0 && errno != EINTR) {
                int saved = errno;
                killGroup(pid);
                waitBlocking(pid);
                return processError(kWaitFailed, "Cannot wait for " + program, saved);
            }
        }
        if (exited) {
            // Whatever the program wrote is in the pipes by now; a child it left behind may keep
            // them open, so take what is there and stop.
            readAvailable(out.read, result.standardOutput, options.maxOutputBytes);
            readAvailable(err.read, result.standardError, options.maxOutputBytes);
            break;
        }

        const auto now = Clock::now();
        if (now >= deadline) {
            killGroup(pid);
            waitBlocking(pid);
            return processError(kTimedOut,
                                program + " did not finish within " + std::to_string(options.timeout.count()) + " ms",
                                0);
        }
        auto remainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;

        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        if (out.read.isOpen()) fds[count++] = pollfd{out.read.get(), POLLIN, 0};
        if (err.read.isOpen()) fds[count++] = pollfd{err.read.get(), POLLIN, 0};
        if (in.write.isOpen()) fds[count++] = pollfd{in.write.get(), POLLOUT, 0};
        // With streams open, poll() wakes on their activity; the slice only bounds how late the
        // exit of a program whose streams a child of its own keeps open is noticed. With all
        // streams closed we wait for the exit in growing slices.
        long slice = count > 0 ? 50 : idleSliceMs;
        if (count == 0) idleSliceMs = std::min(idleSliceMs * 2, 50);
        int pollMs = static_cast<int>(std::min<long long>(remainingMs, slice));
        int ready = ::poll(fds.data(), count, pollMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            killGroup(pid);
            waitBlocking(pid);
            return processError(kWaitFailed, "Cannot poll the pipes of " + program, saved);
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out.read.get()) {
                readAvailable(out.read, result.standardOutput, options.maxOutputBytes);
            } else if (fds[i].fd == err.read.get()) {
                readAvailable(err.read, result.standardError, options.maxOutputBytes);
            } else if (fds[i].fd == in.write.get()) {
                if (fds[i].revents & (POLLERR | POLLHUP)) {
                    in.write.close();  // the program closed its input: the rest is not wanted
                    continue;
                }
                ssize_t n = ::write(in.write.get(), pendingInput.data(), pendingInput.size());
                if (n > 0) {
                    pendingInput.remove_prefix(static_cast<std::size_t>(n));
                    if (pendingInput.empty()) in.write.close();
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    if (errno == EPIPE) sigpipeGuard.noteRaised();
                    in.write.close();
                }
            }
        }
    }

    result.exitStatus = exitStatusOf(waitStatus);
    return result;
}

}  // namespace velmora::process
