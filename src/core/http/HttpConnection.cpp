#include "core/http/HttpConnection.h"

namespace velmora::http {

std::string renderResponseHead(std::string_view status, const ResponseHeaders& headers, std::uint64_t bodyLength) {
    std::string head;
    head.reserve(256);
    head.append("HTTP/1.1 ").append(status).append("\r\n");
    bool hasLength = headers.count("Content-Length") > 0;
    for (const auto& [name, value] : headers) {
        if (name == "Connection") continue;
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (!hasLength) head.append("Content-Length: ").append(std::to_string(bodyLength)).append("\r\n");
    head.append("Connection: close\r\n\r\n");
    return head;
}

}  // namespace velmora::http
