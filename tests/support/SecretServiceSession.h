#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

namespace velmora::test {

struct CommandResult {
    int exitCode = -1;   // -1 when it could not start, was killed, or ran past its time-out
    std::string output;  // standard output
};
// Runs `argv` (no shell) with `input` on its standard input and the process's environment,
// capturing standard output; stderr is discarded. The child is killed after `timeout`.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A private Secret Service for one test: its own session bus (dbus-daemon) and
// gnome-keyring-daemon with an unlocked login collection, started with DISPLAY unset so that no
// prompt can ever be shown. Points DBUS_SESSION_BUS_ADDRESS of this process at the bus while it
// lives and restores the previous value afterwards; both daemons are ended on destruction.
//
// Use from the test's thread only.
//
// Kind::busOnly starts the bus alone, with no service it could start on demand: a desktop without a
// Secret Service.
class SecretServiceSession {
public:
    enum class Kind { keyring, busOnly };
    explicit SecretServiceSession(Kind kind = Kind::keyring);
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    // Whether dbus-daemon, gnome-keyring-daemon and gdbus are installed.
    static bool toolsAvailable();

    bool started() const { return failure_.empty(); }
    // Why starting failed (empty when it worked).
    const std::string& failure() const { return failure_; }
    const std::string& busAddress() const { return address_; }

    // Locks the default collection through the service's own Lock call.
    bool lockDefaultCollection();
    // Freezes the service process (SIGSTOP) so that every call to it goes unanswered, and thaws it.
    bool suspendService();
    bool resumeService();
    // How many items (locked or not) carry these two attributes, as the service reports them.
    int countItems(const std::string& service, const std::string& account);

private:
    std::string gdbusCall(const std::vector<std::string>& methodAndArguments);

    std::string failure_;
    std::string address_;
    std::string previousAddress_;
    bool hadPreviousAddress_ = false;
    pid_t busPid_ = -1;
    pid_t keyringPid_ = -1;
};

}  // namespace velmora::test
