#pragma once

#include <string>
#include <vector>

#include "core/vfs/HttpConnection.h"

namespace velmora::test {

// An HttpConnection that records the answer instead of writing it, for handler tests.
class RecordingConnection final : public vfs::HttpConnection {
public:
    using HttpConnection::sendResponse;

    void sendResponse(std::string_view status, const vfs::ResponseHeaders& headers,
                      std::span<const std::uint8_t> body) override;
    void sendFileResponse(std::string_view status, const vfs::ResponseHeaders& headers, int fd,
                          std::uint64_t offset, std::uint64_t length) override;
    bool beginResponse(std::string_view status, const vfs::ResponseHeaders& headers, std::uint64_t length) override;
    bool sendBodyPiece(std::span<const std::uint8_t> piece) override;
    bool answered() const override { return answers > 0; }

    int answers = 0;
    std::string status;
    vfs::ResponseHeaders headers;
    std::string body;
};

}  // namespace velmora::test
