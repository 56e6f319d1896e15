#include "core/webdav/WebDAVHandlers.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <span>

#include "core/util/FileIO.h"
#include "core/util/Text.h"
#include "core/http/ByteRange.h"
#include "core/http/HttpDate.h"
#include "core/webdav/DavXml.h"
#include "core/webdav/DestinationHeader.h"
#include "core/webdav/FolderIndexPage.h"
#include "core/webdav/IfHeader.h"
#include "core/webdav/LockAnswer.h"
#include "core/webdav/MultistatusWriter.h"

namespace velmora::webdav {

namespace {

// One piece of a streamed text answer; false once the client is gone.
bool sendTextPiece(http::HttpConnection& connection, std::string_view piece) {
    return connection.sendBodyPiece(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
}

const std::string* header(const http::HeaderMap& headers, const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

Error clientGone() { return Error{"POSIX", EPIPE, "The client went away"}; }

// The answer for a failed drive operation. A bucket that could not be reached or refused, a file
// this computer has no key for, a change already under way and a full disk say why in one line;
// the other answers carry no body.
void answerError(http::HttpConnection& connection, const Error& error) {
    if (error.domain != drive::kDriveErrorDomain) return connection.sendResponse("500 Internal Server Error");
    auto withReason = [&](const char* status) {
        connection.sendResponse(status, {{"Content-Type", "text/plain; charset=utf-8"}}, error.description + "\n");
    };
    switch (error.code) {
        case drive::kBadPath: return connection.sendResponse("400 Bad Request");
        case drive::kForbidden:
            if (error.description.empty()) return connection.sendResponse("403 Forbidden");
            return withReason("403 Forbidden");
        case drive::kNotFound: return connection.sendResponse("404 Not Found");
        case drive::kMethodNotAllowed: return connection.sendResponse("405 Method Not Allowed");
        case drive::kConflict: return connection.sendResponse("409 Conflict");
        case drive::kPreconditionFailed: return connection.sendResponse("412 Precondition Failed");
        case drive::kLocked: return withReason("423 Locked");
        case drive::kBucketError: return withReason("502 Bad Gateway");
        case drive::kUnavailable: return withReason("503 Service Unavailable");
        case drive::kInsufficientStorage: return withReason("507 Insufficient Storage");
        default: return connection.sendResponse("500 Internal Server Error");
    }
}

// ---- Validators ----

// What tells one version of a file from another: its entity tag and its modification time.
struct Validators {
    std::string etag;  // quoted; empty when unknown
    std::optional<std::chrono::system_clock::time_point> modified;
};

// A file's validators: the tag it is shown with, and the time a program gave it or else its
// listed time (when `timeKnown`).
Validators validatorsOf(drive::DriveState& state, const cache::ListedFile& file, bool timeKnown) {
    Validators v;
    v.etag = cache::entityTag(file);
    if (auto own = state.properties(file.key, false, false); own.ok()) {
        if (auto given = own->find(drive::kModifiedProperty); given != own->end())
            v.modified = drive::parseModifiedProperty(given->second);
    }
    if (!v.modified && timeKnown) v.modified = file.lastModified;
    return v;
}

// A file answered offline from the cache has no time of its own (its listing is not at hand), so
// it carries only its tag.
Validators validatorsOf(drive::DriveState& state, const drive::Entry& entry) {
    if (entry.kind != drive::Entry::Kind::file) return {};
    return validatorsOf(state, entry.file, !(entry.local && entry.file.tag.empty()));
}

// The validators of the version `etag` a read found in the bucket or the cache.
Validators validatorsFound(drive::DriveState& state, const std::string& key, const std::string& etag,
                           std::optional<std::chrono::system_clock::time_point> bucketTime) {
    if (etag.empty()) return {};
    auto shown = state.shownVersion(key, etag, bucketTime);
    return validatorsOf(state, shown, shown.lastModified != std::chrono::system_clock::time_point{});
}

void addValidators(http::ResponseHeaders& headers, const Validators& v) {
    if (!v.etag.empty()) headers["ETag"] = v.etag;
    if (v.modified) headers["Last-Modified"] = MultistatusWriter::httpDate(*v.modified);
}

// The entity tags of an If-Match or If-None-Match value ("*" is returned as it is); nothing when
// the value does not read.
std::optional<std::vector<std::string_view>> entityTags(std::string_view value) {
    std::vector<std::string_view> tags;
    std::size_t i = 0;
    auto skip = [&] {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    };
    skip();
    if (value.substr(i) == "*") return std::vector<std::string_view>{"*"};
    while (i < value.size()) {
        std::size_t start = i;
        if (value.substr(i, 2) == "W/") i += 2;
        if (i >= value.size() || value[i] != '"') return std::nullopt;
        std::size_t close = value.find('"', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        tags.push_back(value.substr(start, close + 1 - start));
        i = close + 1;
        skip();
    }
    return tags;
}

bool isWeak(std::string_view tag) { return tag.starts_with("W/"); }
std::string_view opaque(std::string_view tag) { return isWeak(tag) ? tag.substr(2) : tag; }

enum class Precondition { holds, notModified, failed };

bool hasPreconditions(const http::HeaderMap& headers) {
    return headers.count("if-match") || headers.count("if-none-match") || headers.count("if-unmodified-since") ||
           headers.count("if-modified-since");
}

// The conditions of RFC 9110 section 13.2.2, in its order, against what the path names now.
// `read`: a GET or HEAD, for which a match of If-None-Match or an unchanged time means "304 Not
// Modified"; for any other method the request fails (412).
Precondition evaluatePreconditions(const http::HeaderMap& headers, bool exists, const Validators& v, bool read) {
    using std::chrono::floor;
    using std::chrono::seconds;
    if (const std::string* ifMatch = header(headers, "if-match")) {
        auto tags = entityTags(*ifMatch);
        bool met = false;
        if (tags && tags->size() == 1 && tags->front() == "*") {
            met = exists;
        } else if (tags && exists && !v.etag.empty()) {
            for (auto tag : *tags) met = met || (!isWeak(tag) && tag == v.etag);
        }
        if (!met) return Precondition::failed;
    } else if (const std::string* since = header(headers, "if-unmodified-since")) {
        auto date = http::parseHttpDate(*since);
        if (date && exists && v.modified && floor<seconds>(*v.modified) > *date) return Precondition::failed;
    }
    const Precondition unchanged = read ? Precondition::notModified : Precondition::failed;
    if (const std::string* ifNoneMatch = header(headers, "if-none-match")) {
        auto tags = entityTags(*ifNoneMatch);
        if (!tags) return Precondition::holds;
        if (tags->size() == 1 && tags->front() == "*") return exists ? unchanged : Precondition::holds;
        if (!exists || v.etag.empty()) return Precondition::holds;
        for (auto tag : *tags) {
            if (opaque(tag) == v.etag) return unchanged;
        }
        return Precondition::holds;
    }
    if (const std::string* since = header(headers, "if-modified-since"); since && read && exists && v.modified) {
        auto date = http::parseHttpDate(*since);
        if (date && floor<seconds>(*v.modified) <= *date) return Precondition::notModified;
    }
    return Precondition::holds;
}

// For a change: whether the request's conditions on `path` hold; when they do not (or what the
// path names could not be told), the answer is given.
bool changeConditionsHold(http::HttpConnection& connection, drive::DriveState& state, const std::string& path,
                          const http::HeaderMap& headers) {
    if (!hasPreconditions(headers)) return true;
    auto entry = state.stat(path);
    if (!entry.ok()) {
        answerError(connection, entry.error());
        return false;
    }
    Validators v = validatorsOf(state, *entry);
    if (evaluatePreconditions(headers, entry->kind != drive::Entry::Kind::missing, v, false) == Precondition::failed) {
        connection.sendResponse("412 Precondition Failed");
        return false;
    }
    return true;
}

// The time a sync client gives the file it saves ("X-OC-Mtime": seconds since the epoch, perhaps
// with a fraction); nothing when absent or unreadable.
std::optional<std::chrono::system_clock::time_point> clientGivenTime(const http::HeaderMap& headers) {
    const std::string* value = header(headers, "x-oc-mtime");
    if (!value || value->empty() || value->size() > 32) return std::nullopt;
    std::size_t dot = value->find('.');
    std::string whole = value->substr(0, dot);
    if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos || whole.size() > 12)
        return std::nullopt;
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(whole)));
    if (dot != std::string::npos) {
        std::string fraction = value->substr(dot + 1, 9);
        if (fraction.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        fraction.resize(9, '0');
        when += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(std::stoll(fraction)));
    }
    return when;
}

void serveFile(http::HttpConnection& connection, const cache::CachedFile& file, const std::string* range,
               const std::string& contentType, bool isHead, const http::ResponseHeaders& fileHeaders) {
    http::ResponseHeaders headers = fileHeaders;
    headers["Content-Type"] = contentType;
    headers["Accept-Ranges"] = "bytes";
    std::uint64_t offset = 0;
    std::uint64_t length = file.size();
    std::string status = "200 OK";
    if (range) {
        if (auto parsed = http::parseByteRange(*range, static_cast<std::int64_t>(file.size()))) {
            status = "206 Partial Content";
            offset = static_cast<std::uint64_t>(parsed->start);
            length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, parsed->length()));
            headers["Content-Range"] = parsed->contentRange();
        }
    }
    headers["Content-Length"] = std::to_string(length);
    if (isHead || length == 0) return connection.sendResponse(status, headers);
    connection.sendFileResponse(status, headers, file.fd(), offset, length);
}

constexpr std::uint64_t kMaxXmlBody = 1 << 20;

// The body of a PROPFIND, PROPPATCH or LOCK as text; nullopt when larger than any such body is.
std::optional<std::string> xmlBody(const http::HttpRequest& request) {
    if (request.body.size() > kMaxXmlBody) return std::nullopt;
    auto bytes = request.body.readAll();
    if (!bytes.ok()) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

constexpr const char* kXmlType = "application/xml; charset=utf-8";

// A browser is a local program of the same user: a page or image stored in the drive must not act
// on the drive from the drive's own origin. A file is never sniffed as another type and, opened as
// a page, runs sandboxed (no script, an origin of its own); the folder index loads nothing at all.
void addBrowserGuards(http::ResponseHeaders& headers, bool folderIndex) {
    headers["X-Content-Type-Options"] = "nosniff";
    headers["Content-Security-Policy"] = folderIndex ? "default-src 'none'; frame-ancestors 'none'" : "sandbox";
}
constexpr std::string_view kMultistatusHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:multistatus xmlns:D=\"DAV:\">\n";

// Live properties a client cannot set: the drive derives them from the bucket.
bool isProtected(const std::string& name) {
    static const std::set<std::string> names = {
        "{DAV:}resourcetype",  "{DAV:}getcontentlength", "{DAV:}getetag",      "{DAV:}lockdiscovery",
        "{DAV:}supportedlock", "{DAV:}creationdate",     "{DAV:}displayname", "{DAV:}getcontenttype"};
    return names.count(name) > 0;
}

// Set by clients to say when a file changed (a copy or an unpacked archive keeps its files' times):
// a file's modification time from then on. Windows' property is also kept as it was set.
bool setsModifiedTime(const std::string& name) {
    return name == "{DAV:}getlastmodified" || name == "{urn:schemas-microsoft-com:}Win32LastModifiedTime";
}
// The time in such a property's value (an HTTP date, perhaps inside the element's text).
std::optional<std::chrono::system_clock::time_point> givenTime(const std::string& value) {
    return http::parseHttpDate(value);
}

}  // namespace

WebDAVHandlers::WebDAVHandlers(std::shared_ptr<drive::DriveState> state)
    : state_(std::move(state)), locks_(state_->locks()) {}

// ---- Locks and conditions ----

bool WebDAVHandlers::ifHeaderHolds(const std::string& cleanPath, const http::HeaderMap& headers) {
    const std::string* text = header(headers, "if");
    if (!text) return true;
    auto lists = parseIfHeader(*text);
    if (!lists) return false;
    std::map<std::string, std::optional<std::string>> etags;
    auto etagOf = [&](const std::string& path) -> const std::optional<std::string>& {
        auto known = etags.find(path);
        if (known != etags.end()) return known->second;
        std::optional<std::string> etag;
        auto entry = state_->stat(path);
        if (entry.ok() && entry->kind == drive::Entry::Kind::file) {
            if (std::string tag = cache::entityTag(entry->file); !tag.empty()) etag = std::move(tag);
        }
        return etags.emplace(path, etag).first->second;
    };
    for (const auto& list : *lists) {
        std::string resource = cleanPath;
        if (list.resource) {
            auto key = destinationKey(*list.resource);
            if (!key) continue;
            resource = *key;
        }
        bool holds = true;
        for (const auto& condition : list.conditions) {
            bool met = false;
            if (condition.isToken) {
                // A token of a lock on the resource named, or on the request's own (a client that
                // moved what it locked may still name the old place).
                for (const auto& lock : locks_.locksOn(resource, false)) met = met || lock.token == condition.value;
                for (const auto& lock : locks_.locksOn(cleanPath, false)) met = met || lock.token == condition.value;
            } else {
                const auto& etag = etagOf(resource);
                met = etag && sameEntityTag(*etag, condition.value);
            }
            if (met == condition.negated) {
                holds = false;
                break;
            }
        }
        if (holds) return true;
    }
    return false;
}

bool WebDAVHandlers::mayChange(http::HttpConnection& connection, const std::string& cleanPath,
                               const http::HeaderMap& headers, bool andBelow) {
    std::set<std::string> tokens;
    if (const std::string* text = header(headers, "if")) {
        auto lists = parseIfHeader(*text);
        if (!lists) {
            connection.sendResponse("400 Bad Request");
            return false;
        }
        tokens = submittedTokens(*lists);
    }
    if (auto blocking = locks_.blockingLock(cleanPath, andBelow, tokens)) {
        connection.sendResponse("423 Locked", {{"Content-Type", kXmlType}},
                                "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:error xmlns:D=\"DAV:\">"
                                "<D:lock-token-submitted><D:href>" +
                                    MultistatusWriter::escapeXmlText(MultistatusWriter::encodeHref("/" + blocking->root)) +
                                    "</D:href></D:lock-token-submitted></D:error>");
        return false;
    }
    return true;
}

void WebDAVHandlers::handleLock(http::HttpConnection& connection, const std::string& baseHref,
                                const std::string& cleanPath, const http::HttpRequest& request) {
    auto text = xmlBody(request);
    if (!text) return connection.sendResponse("413 Payload Too Large");
    const std::string* depth = header(request.headers, "depth");
    bool infinite = true;
    if (depth) {
        std::string value = text::toLowerAscii(*depth);
        if (value == "0") {
            infinite = false;
        } else if (value != "infinity") {
            return connection.sendResponse("400 Bad Request");
        }
    }
    auto timeout = drive::LockTable::parseTimeout(header(request.headers, "timeout"));
    http::ResponseHeaders answer{{"Content-Type", kXmlType}};

    const bool bodyless = text->find_first_not_of(" \t\r\n") == std::string::npos;
    const std::string* ifText = header(request.headers, "if");
    if (bodyless && ifText) {
        // A refresh: the lock named in the If header starts its time-out again.
        auto lists = parseIfHeader(*ifText);
        if (!lists) return connection.sendResponse("400 Bad Request");
        for (const auto& token : submittedTokens(*lists)) {
            if (auto lock = locks_.refresh(cleanPath, token, timeout))
                return connection.sendResponse("200 OK", answer, lockDiscoveryBody(*lock, baseHref + "/" + lock->root));
        }
        return connection.sendResponse("412 Precondition Failed");
    }
    // A LOCK with neither body nor If header, as some clients send, asks for an exclusive write lock.
    auto info = bodyless ? std::optional<LockInfo>(LockInfo{}) : parseLockInfo(*text);
    if (!info || info->ownerXml.size() > drive::LockTable::kMaxOwnerXml) return connection.sendResponse("400 Bad Request");
    auto entry = state_->stat(cleanPath);
    if (!entry.ok()) return answerError(connection, entry.error());
    const bool unmapped = entry->kind == drive::Entry::Kind::missing;
    if (unmapped && state_->parentMissing(cleanPath)) return connection.sendResponse("409 Conflict");

    auto granted = locks_.lock(cleanPath, info->shared, infinite, info->ownerXml, timeout);
    if (granted.refusal == drive::LockTable::Refusal::conflict) return connection.sendResponse("423 Locked");
    if (granted.refusal == drive::LockTable::Refusal::full)
        return connection.sendResponse("503 Service Unavailable",
                                       {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "60"}},
                                       "Too many locks are held; try again when some are released\n");
    const auto& lock = *granted.lock;
    if (unmapped) {
        // Locking a name that is not there yet makes it an empty file. Its upload waits while the
        // lock lasts: the client's PUT of the content replaces it, and only the content goes out.
        if (auto made = state_->createEmptyFile(cleanPath, lock.timeout); !made.ok()) {
            locks_.unlock(cleanPath, lock.token);
            return answerError(connection, made.error());
        }
    }
    answer["Lock-Token"] = "<" + lock.token + ">";
    connection.sendResponse(unmapped ? "201 Created" : "200 OK", answer,
                            lockDiscoveryBody(lock, baseHref + "/" + lock.root));
}

void WebDAVHandlers::handleUnlock(http::HttpConnection& connection, const std::string& cleanPath,
                                  const http::HeaderMap& headers) {
    const std::string* token = header(headers, "lock-token");
    if (!token) return connection.sendResponse("400 Bad Request");
    std::string value = *token;
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>') value = value.substr(1, value.size() - 2);
    if (!locks_.unlock(cleanPath, value)) return connection.sendResponse("409 Conflict");
    state_->uploadHeldBack(cleanPath);  // an empty file the lock made, never written, goes out now
    connection.sendResponse("204 No Content");
}

// ---- Listings ----

void WebDAVHandlers::handlePropfind(http::HttpConnection& connection, const std::string& baseHref,
                                    const std::string& cleanPath, const http::HttpRequest& request) {
    auto text = xmlBody(request);
    if (!text) return connection.sendResponse("413 Payload Too Large");
    auto body = parsePropfind(*text);
    if (!body) return connection.sendResponse("400 Bad Request");
    const bool explicitBody = text->find_first_not_of(" \t\r\n") != std::string::npos;
    const std::string* depthHeader = header(request.headers, "depth");
    if (depthHeader && text::toLowerAscii(*depthHeader) == "infinity") {
        // A whole tree in one answer is refused, as RFC 4918 allows: a client asks level by level.
        return connection.sendResponse("403 Forbidden", {{"Content-Type", kXmlType}},
                                       "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:error xmlns:D=\"DAV:\">"
                                       "<D:propfind-finite-depth/></D:error>");
    }
    bool depthZero = MultistatusWriter::isDepthZero(depthHeader);
    MultistatusWriter writer(baseHref, folderTime_, state_->isEncrypting());

    // Properties clients set, by the clean path the writer names the entry with.
    std::map<std::string, drive::PropertyMap> dead;
    // Only listings at hand are consulted unless the client named what it wants: a listing that
    // could not be fetched (offline) is not asked for again.
    auto addFolderProperties = [&](const std::string& prefix, bool withOwn) {
        auto all = state_->folderProperties(prefix, explicitBody);
        if (!all.ok()) return;
        for (auto& [name, properties] : *all) {
            if (name.empty() && !withOwn) continue;
            dead[prefix + name] = std::move(properties);
        }
    };

    auto entry = state_->stat(cleanPath);
    if (!entry.ok()) return answerError(connection, entry.error());
    if (entry->kind == drive::Entry::Kind::missing) return connection.sendResponse("404 Not Found");
    const bool folder = entry->kind == drive::Entry::Kind::folder;
    cache::ListingCache::Shared children;
    if (folder && !depthZero) {
        auto listed = state_->list(entry->folderPrefix);
        if (!listed.ok()) return answerError(connection, listed.error());
        children = std::move(*listed);
    }
    if (!folder) {
        if (auto own = state_->properties(entry->file.key, false, explicitBody); own.ok())
            dead[entry->file.key] = std::move(*own);
    } else if (cleanPath.empty()) {
        addFolderProperties("", true);
    } else {
        // A folder's own properties are kept by its parent: read when that listing is at hand or
        // the client named what it wants.
        if (auto own = state_->properties(entry->folderPrefix, true, explicitBody); own.ok())
            dead[entry->folderPrefix] = std::move(*own);
        if (children) addFolderProperties(entry->folderPrefix, false);
    }
    // A time a program gave a file is its modification time, not a property of its own.
    std::map<std::string, std::chrono::system_clock::time_point> givenTimes;
    for (auto& [path, properties] : dead) {
        auto given = properties.find(drive::kModifiedProperty);
        if (given == properties.end()) continue;
        if (auto when = drive::parseModifiedProperty(given->second)) givenTimes[path] = *when;
        properties.erase(given);
    }
    writer.useGivenTimes(std::move(givenTimes));
    std::erase_if(dead, [](const auto& item) { return item.second.empty(); });

    if (body->kind != PropfindBody::Kind::allprop || !dead.empty()) {
        // The answer is measured before it is written, so each entry must read the same both
        // times: the locks are taken once, for the path and everything below it.
        auto held = std::make_shared<std::vector<drive::LockTable::Lock>>(locks_.locksOn(cleanPath, true));
        writer.select(*body, [&, held](const std::string& path, bool) {
            MultistatusWriter::Extras extras;
            if (auto found = dead.find(path); found != dead.end()) {
                for (const auto& property : found->second) {
                    if (isWritablePropertyName(property.first)) extras.dead.push_back(property);
                }
            }
            std::string discovery;
            const std::string normalised = drive::LockTable::normalise(path);
            for (const auto& lock : *held) {
                if (drive::LockTable::covers(lock, normalised)) discovery += activeLockXml(lock, baseHref + "/" + lock.root);
            }
            extras.onRequest = {{"{DAV:}lockdiscovery", discovery}, {"{DAV:}supportedlock", supportedLockXml()}};
            return extras;
        });
    }
    if (!folder) {
        writer.addListedFile(entry->file);
    } else {
        if (cleanPath.empty()) {
            writer.addRoot();
        } else {
            writer.addFolder(entry->folderPrefix);
        }
        if (children) writer.addChildren(children->files, children->folders);
    }
    // Written out piece by piece as the connection takes it: a folder of many thousand objects
    // never has its whole answer in memory.
    if (!connection.beginResponse("207 Multi-Status", {{"Content-Type", std::string(MultistatusWriter::kContentType)}},
                                  writer.length()))
        return;
    writer.write([&](std::string_view piece) { return sendTextPiece(connection, piece); });
}

// ---- Reads ----

void WebDAVHandlers::answerFolderIndex(http::HttpConnection& connection, const std::string& baseHref,
                                       const std::string& cleanPath, bool isHead) {
    std::string prefix = cleanPath.empty() || cleanPath.back() == '/' ? cleanPath : cleanPath + "/";
    auto listing = state_->list(prefix);
    if (!listing.ok()) return answerError(connection, listing.error());
    std::string linkBase;
    if (!cleanPath.empty() && cleanPath.back() != '/') linkBase = cleanPath.substr(cleanPath.rfind('/') + 1) + "/";
    FolderIndexPage page(baseHref + "/" + cleanPath, linkBase, prefix, **listing, state_->isEncrypting());
    http::ResponseHeaders answer{{"Content-Type", "text/html; charset=utf-8"}};
    addBrowserGuards(answer, true);
    if (isHead) {
        answer["Content-Length"] = std::to_string(page.length());
        return connection.sendResponse("200 OK", answer);
    }
    // Written piece by piece, as a PROPFIND answer is.
    if (!connection.beginResponse("200 OK", answer, page.length())) return;
    page.write([&](std::string_view piece) { return sendTextPiece(connection, piece); });
}

void WebDAVHandlers::handleGet(http::HttpConnection& connection, const std::string& baseHref, const std::string& cleanPath,
                               const http::HeaderMap& headers, bool isHead) {
    auto answerMissing = [&] {
        // A folder named without its trailing slash reads as its index.
        auto entry = state_->stat(cleanPath);
        if (entry.ok() && entry->kind == drive::Entry::Kind::folder)
            return answerFolderIndex(connection, baseHref, cleanPath, isHead);
        if (!entry.ok()) return answerError(connection, entry.error());
        connection.sendResponse("404 Not Found");
    };
    if (cleanPath.empty() || cleanPath.back() == '/') {
        auto entry = state_->stat(cleanPath);
        if (!entry.ok()) return answerError(connection, entry.error());
        if (entry->kind != drive::Entry::Kind::folder) return connection.sendResponse("404 Not Found");
        return answerFolderIndex(connection, baseHref, cleanPath, isHead);
    }

    const std::string* range = header(headers, "range");
    // The file's validators go with every answer about it and decide its conditions. They come from
    // what this computer knows without asking (a pending save, the fresh listing), else from what
    // the read finds; only a conditional request without that knowledge costs a look at the folder.
    // Every answer about the file carries these, and its validators once they are known.
    http::ResponseHeaders fileHeaders;
    addBrowserGuards(fileHeaders, false);
    std::optional<drive::Entry> known = state_->knownEntry(cleanPath);
    if (!known && hasPreconditions(headers)) {
        if (auto entry = state_->stat(cleanPath); entry.ok() && entry->kind != drive::Entry::Kind::folder) known = *entry;
    }
    auto found = [&](const std::string& etag, std::optional<std::chrono::system_clock::time_point> bucketTime) {
        if (!known) addValidators(fileHeaders, validatorsFound(*state_, cleanPath, etag, bucketTime));
    };
    if (known) {
        const bool exists = known->kind == drive::Entry::Kind::file;
        Validators v = validatorsOf(*state_, *known);
        addValidators(fileHeaders, v);
        switch (evaluatePreconditions(headers, exists, v, true)) {
            case Precondition::failed:
                return connection.sendResponse("412 Precondition Failed");
            case Precondition::notModified:
                return connection.sendResponse("304 Not Modified", fileHeaders);
            case Precondition::holds:
                break;
        }
        const std::int64_t size = MultistatusWriter::contentSize(known->file.size, state_->isEncrypting());
        if (exists && range && http::isUnsatisfiableRange(*range, size)) {
            http::ResponseHeaders answer = fileHeaders;
            answer["Content-Range"] = "bytes */" + std::to_string(size);
            return connection.sendResponse("416 Range Not Satisfiable", answer);
        }
    }
    if (isHead) {
        auto head = state_->head(cleanPath);
        if (!head.ok()) return answerError(connection, head.error());
        if (!head->found) return answerMissing();
        found(head->etag, head->lastModified);
        http::ResponseHeaders answer = fileHeaders;
        answer["Content-Type"] = head->contentType;
        answer["Accept-Ranges"] = "bytes";
        std::string status = "200 OK";
        std::uint64_t length = head->size;
        if (range) {
            if (auto parsed = http::parseByteRange(*range, static_cast<std::int64_t>(head->size))) {
                status = "206 Partial Content";
                length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, parsed->length()));
                answer["Content-Range"] = parsed->contentRange();
            }
        }
        answer["Content-Length"] = std::to_string(length);
        return connection.sendResponse(status, answer);
    }

    // A whole plain object, or a range of one, goes to the client while it arrives, every byte as
    // it comes; a whole file is made durable and cached afterwards (a read of it meanwhile waits
    // for that in the cache). Once the answer has begun, every promised byte follows: when the
    // cache cannot keep the file, the rest comes from the bucket without it.
    bool passedOn = false;
    r2::DownloadObserver tee;
    // A whole file is typed by its name, as it is when it comes from the cache.
    const std::string contentType = r2::R2Client::mimeType(cleanPath);
    tee.begin = [&](const std::string&, std::uint64_t length) -> Status {
        passedOn = true;
        http::ResponseHeaders answer = fileHeaders;
        answer["Content-Type"] = contentType;
        answer["Accept-Ranges"] = "bytes";
        answer["Content-Length"] = std::to_string(length);
        if (!connection.beginResponse("200 OK", answer, length)) return clientGone();
        return Status::success();
    };
    tee.partial = [&](const std::string& type, std::uint64_t length, const std::string& contentRange) -> Status {
        passedOn = true;
        http::ResponseHeaders answer = fileHeaders;
        answer["Content-Type"] = type;
        answer["Accept-Ranges"] = "bytes";
        answer["Content-Length"] = std::to_string(length);
        if (!contentRange.empty()) answer["Content-Range"] = contentRange;
        if (!connection.beginResponse("206 Partial Content", answer, length)) return clientGone();
        return Status::success();
    };
    tee.version = found;
    tee.data = [&](std::span<const std::uint8_t> piece) -> Status {
        return connection.sendBodyPiece(piece) ? Status::success() : clientGone();
    };
    tee.written = [&](int fd, std::uint64_t offset, std::uint64_t length) -> Status {
        return connection.sendBodyFileRange(fd, offset, length) ? Status::success() : clientGone();
    };
    auto read = state_->read(cleanPath, range ? std::optional<std::string>(*range) : std::nullopt, &tee);
    if (!read.ok()) {
        // Once the answer started, the short body tells the client.
        if (!passedOn) answerError(connection, read.error());
        return;
    }
    switch (read->kind) {
        case drive::ReadResult::Kind::missing:
            return answerMissing();
        case drive::ReadResult::Kind::streamed:
            return;
        case drive::ReadResult::Kind::local:
            found(read->etag, std::nullopt);
            break;
    }
    if (!read->partial && !read->contentRange)
        return serveFile(connection, *read->file, range, read->contentType, false, fileHeaders);
    // A range fetched from the bucket as it answered it.
    http::ResponseHeaders answer = fileHeaders;
    answer["Content-Type"] = read->contentType;
    answer["Accept-Ranges"] = "bytes";
    answer["Content-Length"] = std::to_string(read->file->size());
    std::string status = "200 OK";
    if (read->partial) {
        status = "206 Partial Content";
        if (read->contentRange) answer["Content-Range"] = *read->contentRange;
    }
    if (read->file->size() == 0) return connection.sendResponse(status, answer);
    connection.sendFileResponse(status, answer, read->file->fd(), 0, read->file->size());
}

// ---- Saves ----

void WebDAVHandlers::handlePut(http::HttpConnection& connection, const std::string& cleanPath, http::HttpRequest& request) {
    if (!request.bodyComplete) {
        // The client went away in the middle of its chunked body: that is not its file.
        return connection.sendResponse("400 Bad Request");
    }
    if (cleanPath.empty() || cleanPath.back() == '/') return connection.sendResponse("405 Method Not Allowed");
    if (!mayChange(connection, cleanPath, request.headers, false)) return;
    if (!ifHeaderHolds(cleanPath, request.headers)) return connection.sendResponse("412 Precondition Failed");
    if (!changeConditionsHold(connection, *state_, cleanPath, request.headers)) return;
    if (state_->parentMissing(cleanPath)) return connection.sendResponse("409 Conflict");
    // Nothing is acknowledged unless it is durably journaled; a full disk says so.
    auto refuse = [&](const Error& error) {
        connection.sendResponse(fileio::isDiskFull(error) ? "507 Insufficient Storage" : "500 Internal Server Error");
    };
    std::filesystem::path content = state_->newContentPath();
    std::error_code ec;
    if (auto moved = request.body.moveTo(content); !moved.ok()) {
        std::filesystem::remove(content, ec);
        return refuse(moved.error());
    }
    auto saved = state_->save(cleanPath, content);
    if (!saved.ok()) {
        std::filesystem::remove(content, ec);
        if (saved.error().domain == drive::kDriveErrorDomain) return answerError(connection, saved.error());
        return refuse(saved.error());
    }
    http::ResponseHeaders answer;
    if (auto given = clientGivenTime(request.headers)) {
        state_->changePropertiesSoon(cleanPath, false, {{drive::kModifiedProperty, drive::modifiedPropertyValue(*given)}});
        answer["X-OC-Mtime"] = "accepted";
    }
    // The new version's tag, so the client need not ask for it.
    if (auto entry = state_->stat(cleanPath); entry.ok() && entry->kind == drive::Entry::Kind::file)
        addValidators(answer, validatorsOf(*state_, *entry));
    connection.sendResponse("201 Created", answer);
}

// ---- Namespace changes ----

void WebDAVHandlers::handleMkcol(http::HttpConnection& connection, const std::string& cleanPath,
                                 const http::HttpRequest& request) {
    // A body would say what to make; none is understood.
    if (!request.body.empty()) return connection.sendResponse("415 Unsupported Media Type");
    if (!mayChange(connection, cleanPath, request.headers, false)) return;
    if (auto made = state_->makeFolder(cleanPath); !made.ok()) return answerError(connection, made.error());
    connection.sendResponse("201 Created");
}

void WebDAVHandlers::handleDelete(http::HttpConnection& connection, const std::string& cleanPath,
                                  const http::HeaderMap& headers) {
    if (!mayChange(connection, cleanPath, headers, true)) return;
    if (!ifHeaderHolds(cleanPath, headers)) return connection.sendResponse("412 Precondition Failed");
    if (!changeConditionsHold(connection, *state_, cleanPath, headers)) return;
    if (auto removed = state_->remove(cleanPath); !removed.ok()) return answerError(connection, removed.error());
    connection.sendResponse("204 No Content");
}

void WebDAVHandlers::transfer(http::HttpConnection& connection, const std::string& cleanPath, const http::HeaderMap& headers,
                              bool keepSource) {
    const std::string* destinationHeader = header(headers, "destination");
    if (!destinationHeader) return connection.sendResponse("400 Bad Request");
    // Another server (another host or port) is not this drive's to write to.
    if (destinationIsElsewhere(*destinationHeader, header(headers, "host")))
        return connection.sendResponse("502 Bad Gateway");
    auto destination = destinationKey(*destinationHeader);
    if (!destination || !isStorableKey(*destination)) return connection.sendResponse("400 Bad Request");
    if (drive::isSafetyNetKey(*destination)) return connection.sendResponse("404 Not Found");
    const std::string* overwriteHeader = header(headers, "overwrite");
    bool mayOverwrite = !(overwriteHeader && text::toLowerAscii(*overwriteHeader) == "f");
    const std::string* depth = header(headers, "depth");
    bool depthZero = depth && *depth == "0";
    if (!keepSource && !mayChange(connection, cleanPath, headers, true)) return;
    if (!mayChange(connection, *destination, headers, true)) return;
    if (!ifHeaderHolds(cleanPath, headers)) return connection.sendResponse("412 Precondition Failed");
    if (!changeConditionsHold(connection, *state_, cleanPath, headers)) return;

    auto replaced = state_->transfer(cleanPath, *destination, keepSource, mayOverwrite, depthZero);
    if (!replaced.ok()) return answerError(connection, replaced.error());
    connection.sendResponse(*replaced ? "204 No Content" : "201 Created");
}

void WebDAVHandlers::handleMove(http::HttpConnection& connection, const std::string& cleanPath, const http::HeaderMap& headers) {
    transfer(connection, cleanPath, headers, false);
}

void WebDAVHandlers::handleCopy(http::HttpConnection& connection, const std::string& cleanPath, const http::HeaderMap& headers) {
    transfer(connection, cleanPath, headers, true);
}

// ---- Properties ----

void WebDAVHandlers::handleProppatch(http::HttpConnection& connection, const std::string& baseHref,
                                     const std::string& cleanPath, const http::HttpRequest& request) {
    auto text = xmlBody(request);
    if (!text) return connection.sendResponse("413 Payload Too Large");
    auto changes = parseProppatch(*text);
    if (!changes) return connection.sendResponse("400 Bad Request");
    // A property that could not be written back would make its folder's listing unreadable for
    // every device.
    for (const auto& change : *changes) {
        if (!isWritablePropertyName(change.name)) return connection.sendResponse("400 Bad Request");
    }
    auto entry = state_->stat(cleanPath);
    if (!entry.ok()) return answerError(connection, entry.error());
    if (entry->kind == drive::Entry::Kind::missing) return connection.sendResponse("404 Not Found");
    if (!mayChange(connection, cleanPath, request.headers, false)) return;
    if (!ifHeaderHolds(cleanPath, request.headers)) return connection.sendResponse("412 Precondition Failed");

    const bool folder = entry->kind == drive::Entry::Kind::folder;
    bool refused = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> stored;
    for (const auto& change : *changes) {
        if (isProtected(change.name) || change.name == drive::kModifiedProperty) {
            refused = true;
            continue;
        }
        if (setsModifiedTime(change.name)) {
            // A folder's time is not kept; a time that does not read changes nothing.
            auto when = change.remove ? std::nullopt : givenTime(change.value);
            if (!folder && when) stored.emplace_back(drive::kModifiedProperty, drive::modifiedPropertyValue(*when));
            if (change.name == "{DAV:}getlastmodified") continue;
        }
        stored.emplace_back(change.name, change.remove ? std::nullopt : std::optional<std::string>(change.value));
    }
    // All or nothing: one refused property fails the others (424).
    if (!refused && !stored.empty()) {
        const std::string path = folder ? entry->folderPrefix : cleanPath;
        if (auto changed = state_->changeProperties(path, folder, stored); !changed.ok())
            return answerError(connection, changed.error());
    }
    std::string href = baseHref + "/" + (folder ? entry->folderPrefix : cleanPath);
    std::string body(kMultistatusHead);
    body += "<D:response>\n    <D:href>" + MultistatusWriter::escapeXmlText(MultistatusWriter::encodeHref(href)) +
            "</D:href>\n";
    for (const auto& change : *changes) {
        const bool own = isProtected(change.name) || change.name == drive::kModifiedProperty;
        const char* status = !refused ? "200 OK" : own ? "403 Forbidden" : "424 Failed Dependency";
        body += "    <D:propstat><D:prop>" + propertyElement(change.name, "") + "</D:prop><D:status>HTTP/1.1 " +
                status + "</D:status></D:propstat>\n";
    }
    body += "</D:response>\n</D:multistatus>";
    connection.sendResponse("207 Multi-Status", {{"Content-Type", kXmlType}}, body);
}

}  // namespace velmora::webdav
