#pragma once

#include <memory>

#include "core/net/PeerCredentials.h"

namespace velmora::net {

// The platform's way of finding a loopback peer's owner.
//
// Linux: the kernel's socket diagnostics (NETLINK_SOCK_DIAG, an exact inet_diag lookup of the
// client socket by its address pair), and where that is not available (no tcp_diag, a sandbox
// that refuses netlink) the tables /proc/net/tcp and /proc/net/tcp6. Each lookup opens and closes
// a netlink socket opened with the object and kept, so a lookup needs no new descriptor (the
// server makes them right after accepting, possibly at the descriptor limit); lookups take turns
// on it.
//
// macOS: the system has no lookup of a socket's owner by address; the processes of this user
// (libproc) are searched for the client socket, so the answer is this user's uid when one of
// them holds it and an error otherwise (another user's peer is never told apart from an unknown one).
//
// Stateless; safe for concurrent use.
class SystemPeerCredentials final : public PeerCredentials {
public:
    SystemPeerCredentials();
    ~SystemPeerCredentials() override;
    SystemPeerCredentials(const SystemPeerCredentials&) = delete;
    SystemPeerCredentials& operator=(const SystemPeerCredentials&) = delete;

    [[nodiscard]] Result<uid_t> ownerOf(const TcpEndpoint& server, const TcpEndpoint& client) override;

private:
    struct State;  // the platform's
    std::unique_ptr<State> state_;
};

}  // namespace velmora::net
