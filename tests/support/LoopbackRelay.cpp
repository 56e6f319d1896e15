/*
 * One thread accepts connections and gives each its own pump thread, which connects to the target
 * port and copies bytes both ways until either end finishes or stop() is called. The threads share
 * sockets_ and pumps_ under mutex_. A pump removes its descriptors from sockets_ and closes them
 * under one lock, so stop() shuts down only descriptors that are still open.
 */
#include "support/LoopbackRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

bool LoopbackRelay::start() {
    if (listener_ >= 0) return true;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return false;
    }
    listener_ = fd;
    // Cleared before the thread starts: after an earlier stop() it is still true, and acceptLoop()
    // would return at once.
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void LoopbackRelay::stop() {
    if (listener_ < 0) return;
    stopping_ = true;
    // The acceptor ends first, so nothing polls the listener when it is closed and no pump is
    // added after the swap below.
    acceptor_.join();
    ::close(listener_);
    listener_ = -1;
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(mutex_);
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        pumps.swap(pumps_);
    }
    // Joined without mutex_, because each pump locks it on its way out and would otherwise
    // deadlock with this loop.
    for (auto& pump : pumps) pump.join();
}

void LoopbackRelay::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stopping_ when no client connects.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        sockets_.push_back(client);
        pumps_.emplace_back([this, client] { pump(client); });
    }
}

void LoopbackRelay::pump(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(target_);
    if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        {
            std::lock_guard lock(mutex_);
            sockets_.push_back(server);
        }
        char buffer[64 * 1024];
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        bool open = true;
        while (open && !stopping_) {
            if (::poll(ends, 2, 50) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    open = false;
                    break;
                }
                for (ssize_t sent = 0; sent < got && open;) {
                    // A send may take only part: of 100 bytes read, 60 may go first, and the next
                    // pass sends 40 from offset 60.
                    ssize_t wrote = ::send(ends[1 - i].fd, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                    if (wrote <= 0) open = false;
                    sent += wrote > 0 ? wrote : 0;
                }
            }
        }
    }
    std::lock_guard lock(mutex_);
    for (int fd : {client, server}) {
        if (fd < 0) continue;
        std::erase(sockets_, fd);
        ::close(fd);
    }
}

}  // namespace velmora::test
