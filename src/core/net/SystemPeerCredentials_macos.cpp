// macOS: no lookup of a socket's owner by address exists, so this user's processes are searched
// for the client socket (libproc). A socket that none of them holds counts as unknown, which the
// server treats as another user.
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/net/SystemPeerCredentials.h"

namespace velmora::net {
namespace {

// `local` picks the socket's own address, otherwise its peer's. The family flag has to be tested
// before the bytes are compared, because both families share one storage and an IPv4 address sits
// in the last four bytes of it; an endpoint of the other family never matches.
bool sameAddress(const in_sockinfo& info, bool local, const TcpEndpoint& endpoint) {
    if (endpoint.isV6) {
        if (!(info.insi_vflag & INI_IPV6)) return false;
        const in6_addr& address = local ? info.insi_laddr.ina_6 : info.insi_faddr.ina_6;
        return std::memcmp(&address, endpoint.address.data(), 16) == 0;
    }
    if (!(info.insi_vflag & INI_IPV4)) return false;
    const in_addr& address = local ? info.insi_laddr.ina_46.i46a_addr4 : info.insi_faddr.ina_46.i46a_addr4;
    return std::memcmp(&address, endpoint.address.data(), 4) == 0;
}

bool holdsSocket(pid_t pid, const TcpEndpoint& server, const TcpEndpoint& client) {
    // A call without a buffer only tells how many bytes the descriptor list needs. The process may
    // open more before the second call, hence the 16 spare entries.
    int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (bytes <= 0) return false;
    std::vector<proc_fdinfo> fds(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo) + 16);
    bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (bytes <= 0) return false;
    // Counted from what the second call wrote, so the spare entries at the end are not read.
    std::size_t count = static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo);
    for (std::size_t i = 0; i < count; ++i) {
        if (fds[i].proc_fdtype != PROX_FDTYPE_SOCKET) continue;
        socket_fdinfo info{};
        // A descriptor can be closed since it was listed; a short or failed answer skips that one
        // and the search goes on.
        if (proc_pidfdinfo(pid, fds[i].proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) !=
            static_cast<int>(sizeof info))
            continue;
        if (info.psi.soi_kind != SOCKINFO_TCP) continue;
        const in_sockinfo& in = info.psi.soi_proto.pri_tcp.tcpsi_ini;
        if (ntohs(static_cast<std::uint16_t>(in.insi_lport)) != client.port) continue;
        if (ntohs(static_cast<std::uint16_t>(in.insi_fport)) != server.port) continue;
        // The holder searched for is the client, so its local end must be `client` and its remote
        // end `server`. The server's own accepted socket has the pair the other way round and does
        // not match.
        if (sameAddress(in, true, client) && sameAddress(in, false, server)) return true;
    }
    return false;
}

}  // namespace

struct SystemPeerCredentials::State {};

SystemPeerCredentials::SystemPeerCredentials() : state_(std::make_unique<State>()) {}
SystemPeerCredentials::~SystemPeerCredentials() = default;

Result<uid_t> SystemPeerCredentials::ownerOf(const TcpEndpoint& server, const TcpEndpoint& client) {
    uid_t self = ::getuid();
    int bytes = proc_listpids(PROC_UID_ONLY, self, nullptr, 0);
    if (bytes > 0) {
        // Room for 64 processes started between the sizing call and the listing call.
        std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
        bytes = proc_listpids(PROC_UID_ONLY, self, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
        std::size_t count = bytes > 0 ? static_cast<std::size_t>(bytes) / sizeof(pid_t) : 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (pids[i] > 0 && holdsSocket(pids[i], server, client)) return self;
        }
    }
    // A process list that could not be read ends here too.
    return Error{"VelmoraPeer", 1, "No program of this user holds the connecting socket"};
}

}  // namespace velmora::net
