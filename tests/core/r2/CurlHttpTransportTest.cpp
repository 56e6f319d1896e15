#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/net/CurlHttpTransport.h"

namespace velmora::net {
namespace {

// A listening socket on a free loopback port; returns its descriptor and sets `port`.
int listenOnLoopback(int backlog, int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A loopback listener that accepts connections and never answers.
class SilentServer {
public:
    SilentServer() { fd_ = listenOnLoopback(4, port_); }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(CurlHttpTransport, StalledTransferFailsWithTheTransportsOwnError) {
    SilentServer server;
    CurlHttpTransport::Options options;
    options.stallSeconds = 1;
    CurlHttpTransport transport(options);
    TransportRequest request;
    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/b/k";
    auto result = transport.send(std::move(request));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, "curl");
    EXPECT_EQ(result.error().code, CURLE_OPERATION_TIMEDOUT);
}

TEST(CurlHttpTransport, RefusedConnectionIsATransportError) {
    int port;
    {
        SilentServer server;
        port = server.port();
    }
    CurlHttpTransport transport;
    TransportRequest request;
    request.method = "PUT";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/b/k";
    std::vector<std::uint8_t> body(10, 1);
    request.body = BodySource::fromMemory(body);
    auto result = transport.send(std::move(request));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, "curl");
    EXPECT_EQ(result.error().code, CURLE_COULDNT_CONNECT);
}

// A loopback server for one connection: reads the request's head, then writes the answer's head at
// once and its body a byte at a time, pausing between bytes.
class TricklingServer {
public:
    TricklingServer(std::string body, std::chrono::milliseconds pause) {
        fd_ = listenOnLoopback(4, port_);
        thread_ = std::thread([this, body = std::move(body), pause] {
            int connection = ::accept(fd_, nullptr, nullptr);
            if (connection < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
            ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
            for (char c : body) {
                std::this_thread::sleep_for(pause);
                if (::send(connection, &c, 1, MSG_NOSIGNAL) != 1) break;
            }
            ::close(connection);
        });
    }
    ~TricklingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(CurlHttpTransport, FirstByteDeadlineEndsAWaitForAnAnswerThatNeverComes) {
    SilentServer server;  // never answers; the stall limit (60 s) is far off
    CurlHttpTransport transport;
    for (const char* method : {"GET", "HEAD", "PUT"}) {
        SCOPED_TRACE(method);
        TransportRequest request;
        request.method = method;
        request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/b/k";
        std::vector<std::uint8_t> body(10, 1);
        if (std::string_view(method) == "PUT") request.body = BodySource::fromMemory(body);
        request.firstByteTimeout = std::chrono::milliseconds(200);
        auto result = transport.send(std::move(request));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), firstByteTimeoutError(std::chrono::milliseconds(200)));
    }
}

TEST(CurlHttpTransport, FirstByteDeadlineNeverCutsASlowBodyAfterTheHead) {
    // The body takes several times the deadline to arrive; its head came at once.
    TricklingServer server("slowly", std::chrono::milliseconds(300));
    CurlHttpTransport transport;
    TransportRequest request;
    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/b/k";
    request.firstByteTimeout = std::chrono::milliseconds(500);
    std::string received;
    request.sink = [&](std::span<const std::uint8_t> chunk) {
        received.append(chunk.begin(), chunk.end());
        return Status::success();
    };
    auto result = transport.send(std::move(request));
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(received, "slowly");
}

// A loopback server for one connection that reads a request body of `length` bytes slowly, a
// piece at a time, and answers 200 once it has all of it.
class SlowReader {
public:
    explicit SlowReader(std::size_t length) {
        fd_ = listenOnLoopback(4, port_);
        thread_ = std::thread([this, length] {
            int connection = ::accept(fd_, nullptr, nullptr);
            if (connection < 0) return;
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(connection, &c, 1, 0) == 1) head += c;
            std::vector<char> buffer(1u << 20);
            for (std::size_t got = 0; got < length;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ssize_t n = ::recv(connection, buffer.data(), std::min(buffer.size(), length - got), 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(connection);
        });
    }
    ~SlowReader() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Every request has a first-byte deadline, the transport's own unless it sets one. It runs from
// the moment the request has been sent: an upload that takes longer than that to send is not cut.
TEST(CurlHttpTransport, TheFirstByteDeadlineStartsOnceTheRequestIsSent) {
    CurlHttpTransport::Options options;
    options.firstByteTimeout = std::chrono::milliseconds(1000);
    CurlHttpTransport transport(options);
    {
        SilentServer server;
        TransportRequest request;
        request.method = "GET";
        request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/b/k";
        auto result = transport.send(std::move(request));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), firstByteTimeoutError(std::chrono::milliseconds(1000)));
    }
    // About 2.4 s to send, read 1 MiB at a time every 50 ms.
    const std::vector<std::uint8_t> body(48u << 20, 7);
    SlowReader server(body.size());
    TransportRequest request;
    request.method = "PUT";
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/b/k";
    request.body = BodySource::fromMemory(body);
    auto result = transport.send(std::move(request));
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->status, 200);
}

// Raising a request's cancel flag ends it promptly whatever it waits for: an answer that never
// comes, or a body the server never reads. The test's time-out is the guard against a hang.
TEST(CurlHttpTransport, ACancelledTransferEndsWhateverItWaitsFor) {
    SilentServer server;
    CurlHttpTransport transport;  // no stall limit short enough to end these by itself
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        std::atomic<bool> cancel{false};
        std::vector<std::uint8_t> body(upload ? 64u << 20 : 0u, 1);
        TransportRequest request;
        request.method = upload ? "PUT" : "GET";
        request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/b/k";
        if (upload) request.body = BodySource::fromMemory(body);
        request.cancel = &cancel;
        std::thread raiser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel = true;
        });
        auto result = transport.send(std::move(request));
        raiser.join();
        EXPECT_EQ(result.error(), cancelledError());
    }
    std::atomic<bool> already{true};
    TransportRequest request;
    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/b/k";
    request.cancel = &already;
    EXPECT_EQ(transport.send(std::move(request)).error(), cancelledError());
}

// A keep-alive loopback server that answers every request with a small body and counts the
// connections it accepted.
class KeepAliveServer {
public:
    KeepAliveServer() {
        fd_ = listenOnLoopback(16, port_);
        acceptor_ = std::thread([this] {
            for (;;) {
                int connection = ::accept(fd_, nullptr, nullptr);
                if (connection < 0) return;
                ++accepted_;
                std::lock_guard lock(mutex_);
                connections_.emplace_back([connection] { serve(connection); });
            }
        });
    }
    ~KeepAliveServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& thread : connections_) thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/b/k"; }
    int accepted() const { return accepted_.load(); }

private:
    static void serve(int connection) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
                pending.erase(0, end + 4);
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
        ::close(connection);
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

// Requests one after the other share one connection; requests at the same time each have their
// own, and those connections are reused afterwards too.
TEST(CurlHttpTransport, ConnectionsAreReusedOneTransferAtATime) {
    KeepAliveServer server;
    {
        CurlHttpTransport transport;
        auto get = [&] {
            TransportRequest request;
            request.method = "GET";
            request.url = server.url();
            auto answer = transport.send(std::move(request));
            return answer.ok() && answer->status == 200 && answer->body.size() == 2;
        };
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(get());
        EXPECT_EQ(server.accepted(), 1);

        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 25; ++i) good += get() ? 1 : 0;
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(good.load(), 100);
        const int afterConcurrent = server.accepted();
        EXPECT_LE(afterConcurrent, 5);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(get());
        EXPECT_EQ(server.accepted(), afterConcurrent);
    }
}

}  // namespace
}  // namespace velmora::net
