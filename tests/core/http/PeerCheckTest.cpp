// Only programs of the drive's own user are served over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/process/PosixProcessRunner.h"
#include "core/net/ProcNetTcp.h"
#include "core/net/SystemPeerCredentials.h"
#include "core/http/WebDAVServer.h"
#include "support/RawClient.h"

namespace velmora::http {
namespace {

using test::parseResponse;
using test::RawClient;

// This number also stands in the log text searched for below, so the two have to change together.
constexpr uid_t kNobody = 65534;

class CountingDispatcher final : public RequestDispatcher {
public:
    // A request that gets here counts as served; a refused peer must leave the count alone.
    void processRequest(HttpConnection& connection, HttpRequest) override {
        ++count;
        connection.sendResponse("200 OK", {}, "served");
    }
    std::atomic<int> count{0};
};

// A fake owner lookup: the answer a test chose, for every connection.
class FixedPeer final : public net::PeerCredentials {
public:
    // The answer may be an Error, which lets a test play an owner that cannot be found, a state
    // hard to bring about with real sockets.
    explicit FixedPeer(Result<uid_t> answer) : answer_(std::move(answer)) {}
    Result<uid_t> ownerOf(const net::TcpEndpoint&, const net::TcpEndpoint&) override { return answer_; }

private:
    Result<uid_t> answer_;
};

std::unique_ptr<WebDAVServer> startServer(std::shared_ptr<RequestDispatcher> dispatcher,
                                          WebDAVServer::Options options = {}) {
    auto server = std::make_unique<WebDAVServer>(0, std::move(dispatcher), std::move(options));
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(server->start().ok());
    return server;
}

// curl, run as `uid` through setpriv when that is another user.
Result<process::ProcessOutput> curlAs(uid_t uid, const std::string& url) {
    process::PosixProcessRunner runner;
    // -i puts the response head into the output, where parseResponse needs it. -g takes the
    // brackets of [::1] literally instead of as a pattern, and --max-time keeps an unanswered
    // request from hanging the test.
    std::vector<std::string> curl = {"curl", "-sS", "-g", "-i", "--max-time", "20", url};
    // run() takes the program apart from its arguments, so the first element is dropped here. For
    // setpriv below, the name "curl" is itself an argument and stays.
    if (uid == ::geteuid()) return runner.run("curl", {curl.begin() + 1, curl.end()});
    // setpriv changes the ids and then becomes curl, so the socket really belongs to the other
    // user. The groups are dropped along with the user id.
    std::vector<std::string> arguments = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                          "--clear-groups"};
    arguments.insert(arguments.end(), curl.begin(), curl.end());
    return runner.run("setpriv", arguments);
}

TEST(PeerCheck, ProgramsOfAnotherUserGet403WithAReasonAndAreLoggedOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root (CI runs as root)";
    auto dispatcher = std::make_shared<CountingDispatcher>();
    auto server = startServer(dispatcher);
    const std::string port = std::to_string(server->boundPort());

    // Begins before the first refusal, because only that one is logged.
    testing::internal::CaptureStdout();
    std::vector<std::string> urls = {"http://127.0.0.1:" + port + "/Velmora/a.txt",
                                     "http://127.0.0.1:" + port + "/Velmora/b.txt"};
    // Only finds out whether ::1 can be reached. It belongs to this user and sends nothing, so it
    // adds neither to the refusals nor to the served requests.
    RawClient probe(server->boundPort(), "::1");
    if (probe.connected()) urls.push_back("http://[::1]:" + port + "/Velmora/c.txt");
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        auto out = curlAs(kNobody, url);
        ASSERT_TRUE(out.ok()) << out.error().description;
        auto response = parseResponse(out->standardOutput);
        EXPECT_EQ(response.statusLine, "HTTP/1.1 403 Forbidden") << out->standardOutput << out->standardError;
        EXPECT_EQ(response.body, "This drive serves only the user who runs it.\n");
        EXPECT_EQ(response.header("Connection"), "close");
    }
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dispatcher->count.load(), 0);
    // Each URL has its own curl process and so its own connection: 2 refusals, or 3 with IPv6,
    // against a single log line.
    EXPECT_EQ(server->counters().refusedPeers, urls.size());
    // Once per user, however often it knocks.
    std::size_t lines = 0;
    // The search goes on one character past the last hit, so a repeated line would be counted
    // again.
    for (std::size_t at = log.find("refused a program of user 65534"); at != std::string::npos;
         at = log.find("refused a program of user 65534", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;

    // The drive's own user, with the same client, is served.
    auto own = curlAs(::geteuid(), urls.front());
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(parseResponse(own->standardOutput).statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(dispatcher->count.load(), 1);
}

TEST(PeerCheck, TheSameUserIsServedOnBothLoopbackAddresses) {
    auto dispatcher = std::make_shared<CountingDispatcher>();
    auto server = startServer(dispatcher);
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        RawClient client(server->boundPort(), address);
        if (!client.connected()) continue;  // no IPv6 loopback here
        ASSERT_TRUE(client.send("GET /Velmora/ HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        EXPECT_EQ(parseResponse(client.readAll()).statusLine, "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(server->counters().refusedPeers, 0u);
}

TEST(PeerCheck, OwnerLookupDecidesUnlessOtherUsersAreAllowed) {
    struct Case {
        const char* name;
        Result<uid_t> owner;
        bool allowOtherUsers;
        bool served;
    };
    // An unknown owner is treated like a foreign one: refused by default, served once other users
    // are allowed. The id geteuid() + 1000 needs no account, as the fake lookup just returns the
    // number for comparison.
    const Case cases[] = {
        {"own user", ::geteuid(), false, true},
        {"another user", ::geteuid() + 1000, false, false},
        {"owner unknown", Error{"VelmoraPeer", 1, "not found"}, false, false},
        {"another user, others allowed", ::geteuid() + 1000, true, true},
        {"owner unknown, others allowed", Error{"VelmoraPeer", 1, "not found"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dispatcher and server for each case, so the count starts at 0.
        auto dispatcher = std::make_shared<CountingDispatcher>();
        WebDAVServer::Options options;
        options.allowOtherUsers = c.allowOtherUsers;
        options.peerCredentials = std::make_shared<FixedPeer>(c.owner);
        auto server = startServer(dispatcher, options);
        auto response = parseResponse(test::roundTrip(server->boundPort(), "GET / HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(response.statusLine, c.served ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(dispatcher->count.load(), c.served ? 1 : 0);
    }
}

// A listening socket and a client connected to it, for asking the system about the client end.
struct LoopbackPair {
    // Needs no second thread: the kernel completes the connection into the listen backlog, so
    // connect returns before accept is called. Callers have to check ok before they use the
    // endpoints.
    explicit LoopbackPair(bool v6) {
        int family = v6 ? AF_INET6 : AF_INET;
        listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        }
        // The steps depend on their order. The zeroed address has port 0, so bind picks a free
        // port, getsockname writes it back into address, and connect then uses it. The first
        // failure skips the rest.
        ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener, 4) == 0 &&
             ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
             ::connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0;
        // accepted stays -1 and the endpoints keep their defaults; the destructor still closes the
        // sockets that were opened.
        if (!ok) return;
        accepted = ::accept(listener, nullptr, nullptr);
        // Seen from the accepted socket: its own address is the server end, the remote address is
        // the client whose owner is asked for.
        server = endpointOf(accepted, false);
        peer = endpointOf(accepted, true);
    }
    ~LoopbackPair() {
        for (int fd : {listener, client, accepted}) {
            if (fd >= 0) ::close(fd);
        }
    }
    // The address bytes stay in network order, in the first 4 or all 16 places of the array, while
    // the port is turned into host order.
    static net::TcpEndpoint endpointOf(int fd, bool remote) {
        sockaddr_storage address{};
        // Has to hold the buffer size before the call; the call replaces it with the size of the
        // address.
        socklen_t length = sizeof address;
        if (remote)
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
        else
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        net::TcpEndpoint out;
        if (address.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            out.isV6 = true;
            std::memcpy(out.address.data(), &a->sin6_addr, 16);
            out.port = ntohs(a->sin6_port);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            std::memcpy(out.address.data(), &a->sin_addr, 4);
            out.port = ntohs(a->sin_port);
        }
        return out;
    }

    int listener = -1;
    int client = -1;
    int accepted = -1;
    bool ok = false;
    net::TcpEndpoint server;
    net::TcpEndpoint peer;
};

TEST(SystemPeerCredentials, SocketDiagnosticsAndTheProcTablesNameThisUser) {
    net::SystemPeerCredentials credentials;
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        LoopbackPair pair(v6);
        if (!pair.ok) {
            if (v6) continue;  // no IPv6 loopback here
            FAIL() << "no IPv4 loopback connection";
        }
        // The system lookup and the parsed table below are asked about the same connection and
        // have to name the same user.
        auto owner = credentials.ownerOf(pair.server, pair.peer);
        ASSERT_TRUE(owner.ok()) << owner.error().description;
        EXPECT_EQ(*owner, ::geteuid());

        std::ifstream file(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        std::stringstream table;
        // Files under /proc report a size of 0, so the table is read to its end instead of by
        // size.
        table << file.rdbuf();
        EXPECT_EQ(net::findSocketOwnerInProcNetTcp(table.str(), pair.server, pair.peer), ::geteuid());
        net::TcpEndpoint elsewhere = pair.peer;
        // Flipping the lowest bit gives a different port that still fits 16 bits: 40000 becomes
        // 40001, and 65535 becomes 65534 where adding one would wrap to 0.
        elsewhere.port = static_cast<std::uint16_t>(elsewhere.port ^ 1);
        EXPECT_FALSE(credentials.ownerOf(pair.server, elsewhere).ok());
    }
}

TEST(ProcNetTcp, ReadsTheUidOfTheRowWithTheExactAddressPair) {
    net::TcpEndpoint server;  // 127.0.0.1:9876
    server.address = {127, 0, 0, 1};
    server.port = 9876;
    net::TcpEndpoint client = server;
    client.port = 40000;
    net::TcpEndpoint client6;  // [::1]:40000 -> [::1]:9876
    client6.isV6 = true;
    // ::1 is fifteen zero bytes followed by a one, stored in network order.
    client6.address[15] = 1;
    client6.port = 40000;
    net::TcpEndpoint server6 = client6;
    server6.port = 9876;
    // Addresses are the kernel's 32-bit words in host order (this test runs on little-endian).
    const std::string v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:2694 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:2694 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
        "   2: 0100007F:9C41 0100007F:2694 01 00000000:00000000 00:00000000 00000000  1001        0 3 1\n"
        "   3: 0100007F:9C40 0100007F:2694 01 00000000:00000000 00:00000000 00000000 65534        0 4 1\n";
    const std::string v6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:2694 01 00000000:00000000 "
        "00:00000000 00000000  1000        0 5 1\n";
    struct Case {
        const char* name;
        // A reference, so the tables are not copied. The temporary string of the empty case lives
        // as long as the array, because brace initialization binds it directly to this member.
        const std::string& table;
        net::TcpEndpoint server;
        net::TcpEndpoint client;
        std::optional<uid_t> owner;
    };
    net::TcpEndpoint otherPort = client;
    // Stands in no row; 40001 would not do for clarity, since row 2 holds it as 9C41.
    otherPort.port = 40002;
    net::TcpEndpoint otherAddress = client;
    // Keeps port 40000, so a lookup that compared ports alone would wrongly find row 3.
    otherAddress.address = {127, 0, 0, 2};
    // The row sought has the client as its local and the server as its remote address: row 3, user
    // 65534. Row 1 is the same connection seen from the server, user 0, and is found only when the
    // pair is swapped. Row 0 shares the server's address and port but has an all-zero remote side,
    // so it matches neither.
    const Case cases[] = {
        {"client row of the pair", v4, server, client, 65534},
        {"swapped pair names the other end's row", v4, client, server, 0},
        {"no row for the port", v4, server, otherPort, std::nullopt},
        {"no row for the address", v4, server, otherAddress, std::nullopt},
        {"IPv6 row", v6, server6, client6, 1000},
        {"IPv4 pair in the IPv6 table", v6, server, client, std::nullopt},
        {"empty table", std::string(), server, client, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(net::findSocketOwnerInProcNetTcp(c.table, c.server, c.client), c.owner);
    }
}

}  // namespace
}  // namespace velmora::http
