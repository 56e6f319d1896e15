#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/vfs/RequestDispatcher.h"

namespace velmora::vfs {

// The local HTTP/1.1 server through which the file manager reaches the bucket. It listens on the
// loopback addresses only (127.0.0.1, and ::1 where the machine has it), reads one request per
// connection, hands it to the dispatcher on a worker thread and closes the connection after the
// answer.
//
// Threads: a few I/O threads accept and read; each complete request runs as a job on a bounded
// worker pool, so a handler may block on the bucket or the disk. start() and stop() are called by
// the owner (the drive controller's thread). The destructor waits for requests in progress.
class WebDAVServer {
public:
    struct Options {
        // Host names that requests may name in their Host header besides the loopback ones.
        std::vector<std::string> hostAliases;
        // Where request bodies above spoolThreshold are kept while they arrive.
        std::filesystem::path spoolDirectory;
        std::size_t spoolThreshold = 4 * 1024 * 1024;
        std::size_t ioThreads = 2;
        std::size_t workerThreads = 32;
    };

    // `port` 0 picks a free port (see boundPort()).
    WebDAVServer(std::uint16_t port, std::shared_ptr<RequestDispatcher> dispatcher, Options options);
    ~WebDAVServer();
    WebDAVServer(const WebDAVServer&) = delete;
    WebDAVServer& operator=(const WebDAVServer&) = delete;

    // Begins listening. Fails when the listener cannot be created (for example the port is taken);
    // the failure is also written as the server's "failed" line. Called once per object.
    [[nodiscard]] Status start();
    // Stops accepting; requests already accepted are finished and answered. Never fails.
    void stop();
    bool isRunning() const { return running_.load(); }

    std::uint16_t port() const { return port_; }
    // The port actually listened on (differs from port() only when port() was 0).
    std::uint16_t boundPort() const { return boundPort_.load(); }

private:
    struct Impl;
    std::uint16_t port_;
    std::atomic<std::uint16_t> boundPort_{0};
    std::atomic<bool> running_{false};
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::vfs
