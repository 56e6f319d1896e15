/*
 * Collects the entries of a PROPFIND answer and renders them as XML on demand. The add methods
 * only store what an entry shows; length and write later run each entry through render, which uses
 * responseXML until select has been called and selectedXML from then on. Because each pass renders
 * anew, entries, selection and listings must stay unchanged between length and write, or the
 * measured length no longer matches the bytes handed out. Keys are stored raw and encoded or
 * escaped only while rendering.
 */
#include "core/webdav/MultistatusWriter.h"

#include <algorithm>
#include <cstdio>

#include "core/util/Text.h"

namespace velmora::webdav {

namespace chrono = std::chrono;

namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "<D:multistatus xmlns:D=\"DAV:\">\n";
constexpr std::string_view kFooter = "</D:multistatus>";

// "%" is not in the set, so a literal "%" in a key becomes "%25" and decodes back to itself. "&"
// is in it, which is why an encoded href still needs XML escaping.
bool isUrlPathCharacter(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!$&'()*+,-./:=@_~").find(static_cast<char>(c)) != std::string_view::npos;
}

struct CivilTime {
    int year;
    unsigned month;    // 1..12
    unsigned day;      // 1..31
    unsigned weekday;  // 0 = Sunday
    long long hours, minutes, seconds;
};

// Splits a time into UTC calendar fields. Flooring, unlike a truncating cast, keeps times before
// 1970 right: half a second before the epoch gives 23:59:59 on 31 December 1969, not a negative
// clock.
CivilTime civil(chrono::system_clock::time_point time) {
    auto seconds = chrono::floor<chrono::seconds>(time);
    auto days = chrono::floor<chrono::days>(seconds);
    chrono::year_month_day date{days};
    chrono::hh_mm_ss<chrono::seconds> clock{seconds - days};
    return CivilTime{static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()),
                     chrono::weekday{days}.c_encoding(),
                     static_cast<long long>(clock.hours().count()),
                     static_cast<long long>(clock.minutes().count()),
                     static_cast<long long>(clock.seconds().count())};
}

}  // namespace

MultistatusWriter::MultistatusWriter(std::string baseHref, chrono::system_clock::time_point now, bool encryptionEnabled)
    : baseHref_(std::move(baseHref)), now_(now), encryptionEnabled_(encryptionEnabled) {}

// Applies to entries added earlier as well, since the choice is made at rendering; a call after
// length() would change the size already measured.
void MultistatusWriter::select(PropfindBody body, std::function<Extras(const std::string&, bool)> extras) {
    body_selected_ = std::move(body);
    extras_ = std::move(extras);
}

void MultistatusWriter::add(std::string_view key, bool isDirectory, std::int64_t size,
                            chrono::system_clock::time_point modified) {
    items_.push_back(Item{key, isDirectory, size, modified});
}

void MultistatusWriter::addOwned(std::string_view key, bool isDirectory, std::int64_t size,
                                 chrono::system_clock::time_point modified) {
    // emplace_back returns the stored string and the entry's view points into that copy, so the
    // caller's key may be a temporary.
    add(ownedKeys_.emplace_back(key), isDirectory, size, modified);
}

void MultistatusWriter::render(const Item& item, std::string& out) const {
    std::string href;
    href.reserve(baseHref_.size() + 1 + item.key.size());
    href += baseHref_;
    href += '/';
    href += item.key;
    std::string tag;
    if (!item.tag.empty()) tag = item.bareTag ? "\"" + std::string(item.tag) + "\"" : std::string(item.tag);
    out += body_selected_ ? selectedXML(href, item.isDirectory, item.size, item.modified, tag)
                          : responseXML(href, item.isDirectory, item.size, item.modified, tag);
}

std::string MultistatusWriter::selectedXML(std::string_view href, bool isDirectory, std::int64_t size,
                                           chrono::system_clock::time_point modified,
                                           std::string_view entityTag) const {
    const std::string base = baseHref_ + "/";
    // Takes the base off again to get the key that extras_ expects: "/Velmora/Photos/" gives
    // "Photos/". The min keeps substr from throwing when href is shorter than the base.
    std::string cleanPath(href.substr(std::min(href.size(), base.size())));
    Extras extras = extras_ ? extras_(cleanPath, isDirectory) : Extras{};
    // The five every entry has, as responseXML writes them.
    std::vector<std::pair<std::string, std::string>> live = {
        {"{DAV:}displayname",
         "<D:displayname>" + escapeXmlText(text::xmlSafeText(displayName(href))) + "</D:displayname>"},
        {"{DAV:}resourcetype", isDirectory ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>"},
        {"{DAV:}getcontentlength", "<D:getcontentlength>" + std::to_string(size) + "</D:getcontentlength>"},
        {"{DAV:}getlastmodified", "<D:getlastmodified>" + httpDate(modified) + "</D:getlastmodified>"},
        {"{DAV:}creationdate", "<D:creationdate>" + iso8601Date(modified) + "</D:creationdate>"},
    };
    // Without a tag, as for folders and cached files, getetag is not in the list, so a request
    // naming it finds it in the 404 part unless extras supply it.
    if (!entityTag.empty())
        live.emplace_back("{DAV:}getetag", "<D:getetag>" + escapeXmlText(entityTag) + "</D:getetag>");
    std::vector<std::string> found;
    std::vector<std::string> missing;
    const PropfindBody& body = *body_selected_;
    switch (body.kind) {
        case PropfindBody::Kind::allprop:
            // The onRequest extras are left out here; a client learns of them through propname and
            // reads them by naming them.
            for (const auto& [name, element] : live) found.push_back(element);
            for (const auto& [name, value] : extras.dead) found.push_back(propertyElement(name, value));
            break;
        case PropfindBody::Kind::propname:
            for (const auto& [name, element] : live) found.push_back(propertyElement(name, ""));
            for (const auto& [name, value] : extras.onRequest) found.push_back(propertyElement(name, ""));
            for (const auto& [name, value] : extras.dead) found.push_back(propertyElement(name, ""));
            break;
        case PropfindBody::Kind::prop:
            // The first match wins in the order live, onRequest, dead, so an extra cannot replace
            // a live property of the same name. A name asked twice is answered twice.
            for (const auto& name : body.names) {
                auto match = [&](const auto& list) {
                    return std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == name; });
                };
                if (auto it = match(live); it != live.end()) {
                    found.push_back(it->second);
                } else if (auto on = match(extras.onRequest); on != extras.onRequest.end()) {
                    found.push_back(propertyElement(name, on->second));
                } else if (auto dead = match(extras.dead); dead != extras.dead.end()) {
                    found.push_back(propertyElement(name, dead->second));
                } else {
                    missing.push_back(propertyElement(name, ""));
                }
            }
            break;
    }
    std::string out = "<D:response>\n";
    out += "    <D:href>" + escapeXmlText(encodeHref(href)) + "</D:href>\n";
    auto propstat = [&](const std::vector<std::string>& elements, const char* status) {
        out += "    <D:propstat>\n        <D:prop>\n";
        for (const auto& element : elements) out += "            " + element + "\n";
        out += "        </D:prop>\n        <D:status>HTTP/1.1 ";
        out += status;
        out += "</D:status>\n    </D:propstat>\n";
    };
    // A request that names no property leaves both lists empty; the empty 200 propstat is still
    // written so that the response has one. With three names asked and one unknown, the first
    // propstat holds two elements and the second holds one.
    if (!found.empty() || missing.empty()) propstat(found, "200 OK");
    if (!missing.empty()) propstat(missing, "404 Not Found");
    out += "</D:response>\n";
    return out;
}

void MultistatusWriter::addRoot() {
    add("", true, 0, now_);
}

void MultistatusWriter::addFolder(std::string_view folderPrefix) {
    addOwned(folderPrefix, true, 0, now_);
}

void MultistatusWriter::addListedFile(const cache::ListedFile& item) {
    auto modified = item.lastModified;
    if (!givenTimes_.empty()) {
        if (auto given = givenTimes_.find(item.key); given != givenTimes_.end()) modified = given->second;
    }
    add(item.key, false, contentSize(item.size, encryptionEnabled_), modified);
    // The call to add has just pushed this file, so items_.back() is its entry. The item's own tag
    // wins and is shown as it stands; the bucket's ETag is used only when there is none, and is
    // marked for render to put quotes around it.
    if (!item.tag.empty()) {
        items_.back().tag = item.tag;
    } else if (!item.etag.empty()) {
        items_.back().tag = item.etag;
        items_.back().bareTag = true;
    }
}

// The size skips contentSize, which would take the encryption overhead off a count that no longer
// includes it.
void MultistatusWriter::addCachedFile(std::string_view cleanPath, std::int64_t cachedSize) {
    addOwned(cleanPath, false, cachedSize, now_);
}

void MultistatusWriter::addChildren(const std::vector<cache::ListedFile>& files,
                                    const std::vector<std::string>& folders) {
    items_.reserve(items_.size() + files.size() + folders.size());
    for (const auto& folder : folders) add(folder, true, 0, now_);
    for (const auto& file : files) addListedFile(file);
}

// Renders every entry just to count its bytes, so it also calls extras_ once per entry after a
// select. Reusing scratch keeps one entry's text in memory at a time.
std::uint64_t MultistatusWriter::length() const {
    std::uint64_t total = kHeader.size() + kFooter.size();
    std::string scratch;
    for (const auto& item : items_) {
        scratch.clear();
        render(item, scratch);
        total += scratch.size();
    }
    return total;
}

bool MultistatusWriter::write(const std::function<bool(std::string_view)>& sink, std::size_t pieceSize) const {
    std::string piece;
    piece.reserve(pieceSize + 4096);
    piece += kHeader;
    for (const auto& item : items_) {
        render(item, piece);
        // The size is checked after a whole entry, so pieceSize is a threshold and not a maximum:
        // with 1000 and entries of 600 bytes, the first piece holds the header and two entries.
        if (piece.size() >= pieceSize) {
            if (!sink(piece)) return false;
            // The buffer is reused, so a sink must consume or copy a piece before it returns.
            piece.clear();
        }
    }
    piece += kFooter;
    return sink(piece);
}

std::string MultistatusWriter::text() const {
    std::string out;
    out.reserve(static_cast<std::size_t>(length()));
    write([&](std::string_view piece) {
        out += piece;
        return true;
    });
    return out;
}

bool MultistatusWriter::isDepthZero(const std::string* depthHeader) {
    return depthHeader != nullptr && *depthHeader == "0";
}

// "a/b/" loses its slash, then its last component, and comes back as "a/". Were the trailing slash
// kept, a folder would come out as its own parent.
std::string MultistatusWriter::parentPrefix(std::string_view cleanPath) {
    std::string_view path = cleanPath;
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (parent.empty() || parent == ".") return "";
    return std::string(parent) + "/";
}

std::string MultistatusWriter::folderPrefix(std::string_view cleanPath) {
    std::string prefix(cleanPath);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    return prefix;
}

// Files are searched first, so an object wins over a folder of the same name. Folders must be
// listed with their trailing "/": "Photos" is looked up as "Photos/". The file pointer holds only
// while `files` is left unchanged.
MultistatusWriter::Target MultistatusWriter::locate(std::string_view cleanPath,
                                                    const std::vector<cache::ListedFile>& files,
                                                    const std::vector<std::string>& folders) {
    Target target;
    auto file =
        std::find_if(files.begin(), files.end(), [&](const cache::ListedFile& item) { return item.key == cleanPath; });
    if (file != files.end()) {
        target.kind = Target::Kind::file;
        target.file = &*file;
        return target;
    }
    std::string prefix = folderPrefix(cleanPath);
    if (std::find(folders.begin(), folders.end(), prefix) != folders.end()) {
        target.kind = Target::Kind::folder;
        target.folderPrefix = std::move(prefix);
    }
    return target;
}

std::string MultistatusWriter::responseXML(std::string_view href, bool isDirectory, std::int64_t size,
                                           chrono::system_clock::time_point modified, std::string_view entityTag) {
    std::string out;
    out.reserve(512 + 2 * href.size());
    out += "<D:response>\n";
    // Encoding must come before escaping: "a&b c" becomes "a&b%20c" and then "a&amp;b%20c". The
    // other way round, the ";" of "&amp;" would itself be percent-encoded.
    out += "    <D:href>" + escapeXmlText(encodeHref(href)) + "</D:href>\n";
    out += "    <D:propstat>\n";
    out += "        <D:prop>\n";
    // The href carries the exact key, percent-encoded; the name is for people and shows what XML
    // cannot carry as U+FFFD.
    out += "            <D:displayname>" + escapeXmlText(text::xmlSafeText(displayName(href))) + "</D:displayname>\n";
    out += isDirectory ? "            <D:resourcetype><D:collection/></D:resourcetype>\n"
                       : "            <D:resourcetype/>\n";
    out += "            <D:getcontentlength>" + std::to_string(size) + "</D:getcontentlength>\n";
    out += "            <D:getlastmodified>" + httpDate(modified) + "</D:getlastmodified>\n";
    out += "            <D:creationdate>" + iso8601Date(modified) + "</D:creationdate>\n";
    if (!entityTag.empty()) out += "            <D:getetag>" + escapeXmlText(entityTag) + "</D:getetag>\n";
    out += "        </D:prop>\n";
    out += "        <D:status>HTTP/1.1 200 OK</D:status>\n";
    out += "    </D:propstat>\n";
    out += "</D:response>\n";
    return out;
}

std::string MultistatusWriter::encodeHref(std::string_view href) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(href.size());
    for (char ch : href) {
        // Where char is signed, bytes from 0x80 up are negative and would give a wrong index into
        // kHex. As unsigned, the UTF-8 bytes C3 A9 become "%C3%A9".
        auto c = static_cast<unsigned char>(ch);
        if (isUrlPathCharacter(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// A single pass, so the "&" of an inserted entity is not escaped again. Quotes stay as they are,
// which suits element text but not attribute values.
std::string MultistatusWriter::escapeXmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// "/Velmora/Photos/" is trimmed to "Velmora/Photos" and gives "Photos". An href of slashes alone,
// the root without a base, takes the fallback name.
std::string MultistatusWriter::displayName(std::string_view href) {
    while (!href.empty() && href.front() == '/') href.remove_prefix(1);
    while (!href.empty() && href.back() == '/') href.remove_suffix(1);
    auto slash = href.rfind('/');
    std::string_view last = slash == std::string_view::npos ? href : href.substr(slash + 1);
    return last.empty() ? std::string("Velmora") : std::string(last);
}

std::string MultistatusWriter::httpDate(chrono::system_clock::time_point time) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    CivilTime t = civil(time);
    char buffer[64];
    // Adding 11 turns months 1 to 12 into indexes 0 to 11 without going below zero in unsigned
    // arithmetic: March is (3 + 11) % 12 = 2.
    std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02lld:%02lld:%02lld GMT", kDays[t.weekday % 7], t.day,
                  kMonths[(t.month + 11) % 12], t.year, t.hours, t.minutes, t.seconds);
    return buffer;
}

std::string MultistatusWriter::iso8601Date(chrono::system_clock::time_point time) {
    CivilTime t = civil(time);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", t.year, t.month, t.day, t.hours,
                  t.minutes, t.seconds);
    return buffer;
}

std::int64_t MultistatusWriter::contentSize(std::int64_t listedSize, bool encryptionEnabled) {
    if (!encryptionEnabled) return listedSize;
    // A stored size of 1028 is reported as 1000; an object smaller than the overhead, say 20
    // bytes, is reported as 0 instead of a negative length.
    return std::max<std::int64_t>(0, listedSize - kEncryptionOverhead);
}

}  // namespace velmora::webdav
