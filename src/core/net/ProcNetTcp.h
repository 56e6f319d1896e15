#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "core/net/PeerCredentials.h"

namespace velmora::net {

// Reads the owner of the client socket of a connection from the text of Linux's /proc/net/tcp
// (IPv4) or /proc/net/tcp6 (IPv6): the row whose local address is `client` and whose remote
// address is `server`, and its "uid" column. Addresses in the table are the kernel's 32-bit words
// printed in host order, ports in hexadecimal. Absent when no row matches or a matching row does
// not read. Pure function: any thread.
std::optional<uid_t> findSocketOwnerInProcNetTcp(std::string_view table, const TcpEndpoint& server,
                                                 const TcpEndpoint& client);

}  // namespace velmora::net
