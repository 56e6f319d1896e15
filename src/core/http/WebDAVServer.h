#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/net/PeerCredentials.h"
#include "core/http/RequestDispatcher.h"

namespace velmora::http {

// The local HTTP/1.1 server through which the file manager reaches the bucket. It listens on the
// loopback addresses only (127.0.0.1, and ::1 where the machine has it), reads a request, hands it
// to the dispatcher on a worker thread and writes its answer. An HTTP/1.1 connection then carries
// the next request (requests sent ahead are answered in order, one at a time), unless the request
// asked to close, its body was chunked, the answer's body fell short of its length, the server is
// stopping or maxConnections are open; such an answer says "Connection: close".
//
// Who is served: on loopback every local account can connect, so each accepted connection is
// served only when the program at its other end runs as the same user as this process (see
// Options::allowOtherUsers). Another user's connection is answered "403 Forbidden" with a
// one-line reason and closed; each such user is logged once.
//
// Connections: a connection that has not sent a whole request head within headTimeout is closed;
// a kept connection waits that long for its next request.
// About maxConnections are open at most (each listening address may complete one accept begun
// just before the cap was reached); beyond that, and when accept finds no free descriptor
// (EMFILE, ENFILE), accepting pauses until a connection closes or acceptRetryDelay passed, so
// waiting connections stay in the listen backlog and no thread spins. Complete requests queue
// for a worker; when maxQueuedRequests wait already, the request is answered "503 Service
// Unavailable" with Retry-After.
//
// Answers are written by the I/O threads: a worker hands its answer over (bytes are copied, a
// file is sent from a duplicate of its descriptor in pieces) and returns, so a client that reads
// slowly holds no worker. Only a streamed answer (HttpConnection::beginResponse) makes its worker
// wait, while more than a few megabytes of it are still unsent.
//
// Threads: a few I/O threads accept, read and write; each complete request runs as a job on a
// bounded worker pool, so a handler may block on the bucket or the disk. The thread bodies catch
// and log exceptions. start() and stop() are called by the owner (the drive controller's thread).
// The destructor stops accepting, closes every connection (requests not yet complete are dropped
// without an answer), stops and joins the I/O threads, then waits for the requests that workers
// are running; requests still queued are dropped.
class WebDAVServer {
public:
    struct Options {
        // Host names that requests may name in their Host header besides the loopback ones.
        std::vector<std::string> hostAliases;
        // Where request bodies above spoolThreshold are kept while they arrive. The folder is the
        // server's own: what an earlier run left there (a body cut off by a crash) goes at start().
        std::filesystem::path spoolDirectory;
        std::size_t spoolThreshold = 4 * 1024 * 1024;
        // Where spooled bodies are written and flushed; empty: the real file system.
        fileio::FileSystem* fileSystem = nullptr;
        std::size_t ioThreads = 2;
        std::size_t workerThreads = 32;
        // Requests the dispatcher can answer locally run on threads of their own, so a bucket that
        // does not answer never holds them up.
        std::size_t localWorkerThreads = 8;
        // Complete requests that may wait for a worker; one more is answered 503.
        std::size_t maxQueuedRequests = 256;
        // Connections open at once; more wait in the listen backlog.
        std::size_t maxConnections = 1024;
        // Time for a connection to send its whole request head.
        std::chrono::milliseconds headTimeout{30'000};
        // A request body that stops arriving for this long is given up on (the connection closes).
        std::chrono::milliseconds bodyStallTimeout{60'000};
        // A peer that takes no bytes of its answer for this long is given up on.
        std::chrono::milliseconds sendStallTimeout{60'000};
        // After accept found no free descriptor, the next attempt comes when a connection closes
        // or after this long.
        std::chrono::milliseconds acceptRetryDelay{250};
        // Serve local programs of every user, not only this process's user.
        bool allowOtherUsers = false;
        // Who owns a connecting program; empty: the system's (net::SystemPeerCredentials).
        std::shared_ptr<net::PeerCredentials> peerCredentials;
    };

    // Figures for tests and diagnostics.
    struct Counters {
        std::size_t openConnections = 0;
        // accept() calls that failed for lack of descriptors. While the server stays at the limit
        // this grows by about one per acceptRetryDelay, not per loop turn.
        std::uint64_t acceptsAtDescriptorLimit = 0;
        std::uint64_t refusedPeers = 0;   // connections of other users answered 403
        std::uint64_t busyAnswers = 0;    // requests answered 503
        std::size_t waitingRequests = 0;  // complete requests waiting for a worker
    };

    // `port` 0 picks a free port (see boundPort()).
    WebDAVServer(std::uint16_t port, std::shared_ptr<RequestDispatcher> dispatcher, Options options);
    ~WebDAVServer();
    WebDAVServer(const WebDAVServer&) = delete;
    WebDAVServer& operator=(const WebDAVServer&) = delete;

    // Takes the port: connections wait in the listen backlog until start(). Fails, writing nothing
    // to the log (the caller says why), when the listener cannot be created (the port is taken).
    // Idempotent; start() calls it when it was not called.
    [[nodiscard]] Status listen();
    // Begins answering (listening first when listen() was not called). Called once per object.
    [[nodiscard]] Status start();
    // Stops accepting; requests already accepted are finished and answered. Never fails.
    void stop();
    bool isRunning() const { return running_.load(); }

    std::uint16_t port() const { return port_; }
    // The port actually listened on (differs from port() only when port() was 0).
    std::uint16_t boundPort() const { return boundPort_.load(); }

    Counters counters() const;

private:
    struct Impl;
    std::uint16_t port_;
    std::atomic<std::uint16_t> boundPort_{0};
    std::atomic<bool> running_{false};
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::http
