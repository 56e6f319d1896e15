/*
 * Turns a curl result code and optional detail text into an Error, and initializes libcurl once.
 */
#include "core/net/CurlError.h"

#include <mutex>
#include <string>

namespace velmora::net {

Error curlError(CURLcode code, const char* errorBuffer) {
    std::string description = curl_easy_strerror(code);
    if (errorBuffer && errorBuffer[0] != '\0') {
        std::string detail = errorBuffer;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        // A detail equal to curl's general text is left out, so the message doesn't say it twice.
        if (detail != description) description += ": " + detail;
    }
    return Error{kCurlErrorDomain, static_cast<long>(code), description};
}

void ensureCurlInitialized() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace velmora::net
