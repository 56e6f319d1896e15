#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>

#include "core/Error.h"

namespace velmora::net {

// One end of a TCP connection: an IPv4 address (the first four bytes of `address`, network
// order) or an IPv6 address, and a port in host order.
struct TcpEndpoint {
    bool isV6 = false;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
};

// Tells which user owns the client end of a connection made to this machine over loopback. The
// server uses it to serve only the user it runs as: on loopback any local account can connect.
//
// Errors are domain "VelmoraPeer": the owner could not be told (the socket is gone, or the
// system gives no answer). Callers treat that as "not this user". Implementations are safe for
// concurrent use.
class PeerCredentials {
public:
    virtual ~PeerCredentials() = default;

    // The uid owning the socket whose local end is `client` and whose remote end is `server`:
    // for a connection accepted by our server, `server` is the accepted socket's local address
    // and `client` its peer address.
    [[nodiscard]] virtual Result<uid_t> ownerOf(const TcpEndpoint& server, const TcpEndpoint& client) = 0;
};

}  // namespace velmora::net
