#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace velmora::net
