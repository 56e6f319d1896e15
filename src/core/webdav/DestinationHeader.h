#pragma once

#include <optional>
#include <string>

namespace velmora::webdav {

// The bucket key named by a MOVE or COPY "Destination" header: an absolute URL (scheme, host and
// port are ignored) or an absolute path. The path is percent-decoded once, then cleaned like a
// request path (cleanRequestPath). Absent when the value is not such a URL reference or names a
// "." or ".." segment.
std::optional<std::string> destinationKey(const std::string& headerValue);
// Whether a Destination given as an absolute URI names another server than the request's Host:
// another scheme than http, another host (names compared without regard to case; the loopback
// names all name this server) or, where the Host names a port, another port (80 when the
// Destination names none). A path alone, or a request without Host, names this server.
bool destinationIsElsewhere(const std::string& headerValue, const std::string* requestHost);

}  // namespace velmora::webdav
