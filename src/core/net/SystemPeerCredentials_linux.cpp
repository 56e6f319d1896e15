// Linux: the owner of a loopback peer through the kernel's socket diagnostics, with the /proc
// tables as the fallback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/net/ProcNetTcp.h"
#include "core/net/SystemPeerCredentials.h"
#include "core/util/FileIO.h"
#include "core/util/Mutex.h"

namespace velmora::net {
namespace {

constexpr const char* kDomain = "VelmoraPeer";
// The kernel answers an exact lookup at once; this only bounds a system that never does.
constexpr int kAnswerMillis = 1000;

void copyAddress(const TcpEndpoint& endpoint, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, endpoint.address.data(), endpoint.isV6 ? 16 : 4);
}

enum class DiagOutcome { found, notFound, unavailable };

// An exact SOCK_DIAG_BY_FAMILY request for the client socket (source = client, destination =
// server). The kernel answers with that socket's inet_diag_msg or with an error.
DiagOutcome askSockDiag(int fd, std::uint32_t sequence, const TcpEndpoint& server, const TcpEndpoint& client,
                        uid_t& owner) {
    if (fd < 0) return DiagOutcome::unavailable;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = client.isV6 ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(client.port);
    message.request.id.idiag_dport = htons(server.port);
    copyAddress(client, message.request.id.idiag_src);
    copyAddress(server, message.request.id.idiag_dst);
    message.request.id.idiag_if = 0;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (sent < 0 && errno == EINTR) continue;
        if (sent != static_cast<ssize_t>(sizeof message)) return DiagOutcome::unavailable;
        break;
    }

    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, kAnswerMillis);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return DiagOutcome::unavailable;
        ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return DiagOutcome::unavailable;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, static_cast<unsigned>(left));
             h = NLMSG_NEXT(h, left)) {
            // A late answer to an earlier lookup that gave up waiting.
            if (h->nlmsg_seq != sequence) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagOutcome::unavailable;
                // ENOENT: the kernel looked and the socket is not there (the peer already left).
                return error->error == -ENOENT ? DiagOutcome::notFound : DiagOutcome::unavailable;
            }
            if (h->nlmsg_type == NLMSG_DONE) return DiagOutcome::notFound;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The kernel matched the whole address pair; the ports are checked once more so an
            // answer about another socket can never be taken for this one.
            if (ntohs(found->id.idiag_sport) != client.port || ntohs(found->id.idiag_dport) != server.port) continue;
            owner = static_cast<uid_t>(found->idiag_uid);
            return DiagOutcome::found;
        }
    }
}

std::optional<uid_t> readProcTable(const TcpEndpoint& server, const TcpEndpoint& client) {
    auto table = fileio::readFile(client.isV6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table.ok()) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(table->data()), table->size());
    return findSocketOwnerInProcNetTcp(text, server, client);
}

}  // namespace

struct SystemPeerCredentials::State {
    util::Mutex mutex;
    int fd GUARDED_BY(mutex) = -1;
    std::uint32_t sequence GUARDED_BY(mutex) = 0;
};

SystemPeerCredentials::SystemPeerCredentials() : state_(std::make_unique<State>()) {
    state_->fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

SystemPeerCredentials::~SystemPeerCredentials() {
    if (state_->fd >= 0) ::close(state_->fd);
}

Result<uid_t> SystemPeerCredentials::ownerOf(const TcpEndpoint& server, const TcpEndpoint& client) {
    uid_t owner = 0;
    DiagOutcome outcome;
    {
        util::LockGuard lock(state_->mutex);
        outcome = askSockDiag(state_->fd, ++state_->sequence, server, client, owner);
    }
    switch (outcome) {
        case DiagOutcome::found:
            return owner;
        case DiagOutcome::notFound:
            // The kernel looked: no such socket (the peer left already). The tables know no more.
            return Error{kDomain, 1, "The connecting program has gone"};
        case DiagOutcome::unavailable:
            break;
    }
    // The diagnostics may be missing (no tcp_diag) or refused; the tables say the same.
    if (auto fromTable = readProcTable(server, client)) return *fromTable;
    return Error{kDomain, 1, "The owner of the connecting program could not be found"};
}

}  // namespace velmora::net
