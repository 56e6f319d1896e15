#pragma once

#include <optional>
#include <string>

namespace velmora::webdav {

// The bucket key named by a MOVE or COPY "Destination" header: an absolute URL (scheme, host and
// port are ignored) or an absolute path. The path is percent-decoded once, then cleaned like a
// request path (cleanRequestPath). Absent when the value is not such a URL reference or names a
// "." or ".." segment.
std::optional<std::string> destinationKey(const std::string& headerValue);

}  // namespace velmora::webdav
