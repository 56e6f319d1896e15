#pragma once

#include <map>
#include <string>

#include "core/http/RequestBody.h"

namespace velmora::http {

// Header names are lower case; values are trimmed of spaces and tabs.
using HeaderMap = std::map<std::string, std::string>;
// Response headers as the handler spells them (the writer adds Content-Length and Connection).
using ResponseHeaders = std::map<std::string, std::string>;

// One request as the framing layer hands it to dispatch.
struct HttpRequest {
    std::string method;  // upper case
    std::string path;    // percent-decoded when that gave UTF-8, else as sent
    bool pathDecoded = true;  // false when the path's escapes did not decode to UTF-8
    std::string query;   // what followed the path's "?", as sent (no part of the path)
    HeaderMap headers;
    RequestBody body;    // de-chunked
    // False when a chunked body ended before its zero-size chunk because the peer went away: the
    // body then holds only what could be salvaged and must not be stored as the client's content.
    bool bodyComplete = true;

    const std::string* header(const std::string& lowerCaseName) const {
        auto it = headers.find(lowerCaseName);
        return it == headers.end() ? nullptr : &it->second;
    }
};

}  // namespace velmora::http
