/*
 * Lets a handler run without a socket and leaves its answer in public fields for the test to read,
 * whether it came whole, from a file or in pieces.
 */
#pragma once

#include <string>
#include <vector>

#include "core/http/HttpConnection.h"

namespace velmora::test {

// An HttpConnection that records the answer instead of writing it, for handler tests.
class RecordingConnection final : public http::HttpConnection {
public:
    using HttpConnection::sendResponse;

    void sendResponse(std::string_view status, const http::ResponseHeaders& headers,
                      std::span<const std::uint8_t> body) override;
    void sendFileResponse(std::string_view status, const http::ResponseHeaders& headers, int fd,
                          std::uint64_t offset, std::uint64_t length) override;
    bool beginResponse(std::string_view status, const http::ResponseHeaders& headers, std::uint64_t length) override;
    bool sendBodyPiece(std::span<const std::uint8_t> piece) override;
    bool answered() const override { return answers > 0; }

    // Goes up once for each answer started, so 2 shows that a handler answered twice.
    int answers = 0;
    std::string status;
    http::ResponseHeaders headers;
    std::string body;
};

}  // namespace velmora::test
