#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/net/CurlHttpTransport.h"

namespace velmora::net {
namespace {

// A loopback listener that accepts connections and never answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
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
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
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

}  // namespace
}  // namespace velmora::net
