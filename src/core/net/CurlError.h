#pragma once

#include <curl/curl.h>

#include "core/Error.h"

namespace velmora::net {

// Transport errors of the HTTP client keep their own domain and text and are passed on unchanged:
// domain "curl", code = the CURLcode, description = curl's message for it, followed by the
// transfer's detail line when curl gave one (for example "Couldn't connect to server: Failed to
// connect to 127.0.0.1 port 9 after 0 ms: Connection refused").
inline constexpr const char* kCurlErrorDomain = "curl";

Error curlError(CURLcode code, const char* errorBuffer = nullptr);

// curl_global_init, once per process, thread-safe. Call before the first easy handle.
void ensureCurlInitialized();

}  // namespace velmora::net
