#include "core/webdav/LockAnswer.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

namespace velmora::webdav {

std::string makeLockToken() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string("urn:uuid:") + text;
}

std::string lockDiscoveryBody(const std::string& token) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
           "<D:prop xmlns:D=\"DAV:\">\n"
           "    <D:lockdiscovery>\n"
           "        <D:activelock>\n"
           "            <D:locktype><D:write/></D:locktype>\n"
           "            <D:lockscope><D:exclusive/></D:lockscope>\n"
           "            <D:depth>Infinity</D:depth>\n"
           "            <D:timeout>Second-3600</D:timeout>\n"
           "            <D:locktoken><D:href>" +
           token +
           "</D:href></D:locktoken>\n"
           "        </D:activelock>\n"
           "    </D:lockdiscovery>\n"
           "</D:prop>";
}

}  // namespace velmora::webdav
