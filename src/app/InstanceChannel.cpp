/*
 * Carries one-line requests between programs of the same user over a Unix domain socket. listen
 * makes the socket file and returns a non-blocking descriptor that the caller owns; ask connects
 * to such a path, sends one line and waits for one line back. Before sending, ask has
 * peerIsThisUser compare the other end's user with its own. Failures come back as an empty
 * optional, -1 or false, without a reason.
 */
#include "app/InstanceChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/util/Paths.h"

namespace velmora::app {

std::filesystem::path InstanceChannel::defaultPath() {
    return paths::runtimeDirectory() / "tray.socket";
}

std::filesystem::path InstanceChannel::lockPath() {
    return paths::runtimeDirectory() / "tray.lock";
}

std::optional<std::string> InstanceChannel::ask(const std::filesystem::path& path, const std::string& request,
                                                std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    // The name needs room for its terminating zero: where sun_path holds 108 bytes, a 107-byte
    // path fits and a longer one is turned down rather than cut short.
    if (name.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    // Only a tray of this user is told anything.
    if (!peerIsThisUser(fd)) return std::nullopt;
    const std::string line = request + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;

    // The deadline is fixed once and the time left is worked out anew each round, so an answer
    // arriving in pieces or an interrupted poll does not lengthen the wait. Connecting and sending
    // come before it and are not counted.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    char buffer[256];
    while (answer.find('\n') == std::string::npos && answer.size() < 4096) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    const auto end = answer.find('\n');
    if (end == std::string::npos) return std::nullopt;
    return answer.substr(0, end);
}

int InstanceChannel::listen(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (name.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    if (!paths::ensurePrivateDirectory(path.parent_path())) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A socket left there by a tray that ended without removing it.
    ::unlink(name.c_str());
    // The mode is narrowed between bind and listen: connections are refused until listen runs, so
    // none is made under the wider mode.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(name.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool InstanceChannel::peerIsThisUser(int fd) {
#ifdef __APPLE__
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return false;
    return uid == ::getuid();
#else
    ucred peer{};
    socklen_t size = sizeof peer;
    // A failed lookup counts as another user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
    return peer.uid == ::getuid();
#endif
}

}  // namespace velmora::app
