#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::test {

// A TCP relay on a loopback port to another loopback port, for a service that is out of reach
// until the test lets it be reached: before start() (and after stop()) nothing listens on the
// port, so a connection is refused; while it runs, every connection is passed on byte for byte.
class LoopbackRelay {
public:
    LoopbackRelay(std::uint16_t port, std::uint16_t target) : port_(port), target_(target) {}
    ~LoopbackRelay() { stop(); }
    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // Listens on the port; false when it cannot.
    bool start();
    // Stops listening and closes every relayed connection.
    void stop();

private:
    void acceptLoop();
    void pump(int client);

    const std::uint16_t port_;
    const std::uint16_t target_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> sockets_;         // guarded by mutex_: open relayed sockets, shut down at stop
    std::vector<std::thread> pumps_;   // guarded by mutex_
};

}  // namespace velmora::test
