/*
 * Turns one lock into the XML a client reads about it, and states which kinds of lock are offered.
 * The document builder wraps the single-lock element and binds the D prefix to "DAV:"; the other
 * fragments use that prefix without declaring it, so their caller must.
 */
#include "core/webdav/LockAnswer.h"

#include <cstdint>

#include "core/webdav/MultistatusWriter.h"

namespace velmora::webdav {

std::string makeLockToken() { return LockTable::newToken(); }

std::string activeLockXml(const LockTable::Lock& lock, const std::string& rootHref) {
    std::string out = "<D:activelock><D:locktype><D:write/></D:locktype>";
    out += lock.shared ? "<D:lockscope><D:shared/></D:lockscope>" : "<D:lockscope><D:exclusive/></D:lockscope>";
    out += lock.infinite ? "<D:depth>infinity</D:depth>" : "<D:depth>0</D:depth>";
    // The owner goes in as markup, without escaping, so it must already be well-formed XML.
    if (!lock.ownerXml.empty()) out += "<D:owner>" + lock.ownerXml + "</D:owner>";
    out += "<D:timeout>Second-" + std::to_string(lock.timeout.count()) + "</D:timeout>";
    out += "<D:locktoken><D:href>" + lock.token + "</D:href></D:locktoken>";
    // Encoding comes before escaping: "a&b" stays "a&b", then becomes "a&amp;b". The other way
    // round, the ';' of "&amp;" would turn into "%3B".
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
