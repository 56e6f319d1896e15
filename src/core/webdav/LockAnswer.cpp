#include "core/webdav/LockAnswer.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

#include "core/webdav/MultistatusWriter.h"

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

std::string activeLockXml(const LockTable::Lock& lock, const std::string& rootHref) {
    std::string out = "<D:activelock><D:locktype><D:write/></D:locktype>";
    out += lock.shared ? "<D:lockscope><D:shared/></D:lockscope>" : "<D:lockscope><D:exclusive/></D:lockscope>";
    out += lock.infinite ? "<D:depth>infinity</D:depth>" : "<D:depth>0</D:depth>";
    if (!lock.ownerXml.empty()) out += "<D:owner>" + lock.ownerXml + "</D:owner>";
    out += "<D:timeout>Second-" + std::to_string(lock.timeout.count()) + "</D:timeout>";
    out += "<D:locktoken><D:href>" + lock.token + "</D:href></D:locktoken>";
    out += "<D:lockroot><D:href>" + MultistatusWriter::escapeXmlText(MultistatusWriter::encodeHref(rootHref)) +
           "</D:href></D:lockroot>";
    out += "</D:activelock>";
    return out;
}

std::string lockDiscoveryBody(const LockTable::Lock& lock, const std::string& rootHref) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
           "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
           activeLockXml(lock, rootHref) + "</D:lockdiscovery></D:prop>";
}

std::string supportedLockXml() {
    return "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
           "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";
}

}  // namespace velmora::webdav
