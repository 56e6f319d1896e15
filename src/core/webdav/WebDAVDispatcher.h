#pragma once

#include <memory>
#include <string>

#include "core/http/RequestDispatcher.h"

namespace velmora::webdav {

// The bucket key a request names and the href prefix its client used.
struct CleanPath {
    std::string cleanPath;  // no leading "/", product prefix removed; "" is the bucket root
    std::string baseHref;   // "/Velmora" or ""
    bool valid = true;      // false when a segment is "." or ".."
    friend bool operator==(const CleanPath&, const CleanPath&) = default;
};

// The one normal form of a key, whatever uses it (cache, journal, bucket): removes a leading
// "/Velmora" (compared without case, whatever follows it), collapses runs of "/" and drops the
// leading one; a trailing "/" stays. A "." or ".." segment makes the path invalid: such a name
// would mean different things to the client, the cache and the bucket.
CleanPath cleanRequestPath(const std::string& path);

// Whether a clean path can become a key in the bucket: at most 1,024 bytes, and every segment a
// name the bucket can store and a listing can show (text::isStorableName). Saves, new folders and
// the destinations of moves and copies must be; reads of what the bucket already holds need not.
bool isStorableKey(std::string_view cleanPath);

// The WebDAV method handlers. Each answers its request itself, exactly once.
class MethodHandlers {
public:
    virtual ~MethodHandlers() = default;
    virtual void handlePropfind(http::HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                                const http::HttpRequest& request) = 0;
    virtual void handleProppatch(http::HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                                 const http::HttpRequest& request) = 0;
    virtual void handleGet(http::HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                           const http::HeaderMap& headers, bool isHead) = 0;
    virtual void handlePut(http::HttpConnection&, const std::string& cleanPath, http::HttpRequest& request) = 0;
    virtual void handleMkcol(http::HttpConnection&, const std::string& cleanPath, const http::HttpRequest& request) = 0;
    virtual void handleDelete(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers) = 0;
    virtual void handleMove(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers) = 0;
    virtual void handleCopy(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers) = 0;
    virtual void handleLock(http::HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                            const http::HttpRequest& request) = 0;
    virtual void handleUnlock(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers) = 0;
    // Whether GET/HEAD (`listing` false) or PROPFIND (`listing` true) of the path needs no bucket
    // request now. Cheap, never blocking.
    virtual bool answersLocally(const std::string&, bool) const { return false; }
    // Whether a PUT of the path needs no bucket request before it is journaled. Cheap, never blocking.
    virtual bool savesLocally(const std::string&) const { return true; }
};

// Chooses the answer by method. OPTIONS is answered here; a path with a "." or ".." segment, and
// a PUT or MKCOL of a key the bucket cannot store, is "400 Bad Request"; the WebDAV methods go to
// the handlers, and without handlers (or for any other
// method) the answer is "501 Not Implemented".
// Thread-safe: keeps no state between requests.
class WebDAVDispatcher final : public http::RequestDispatcher {
public:
    explicit WebDAVDispatcher(std::shared_ptr<MethodHandlers> handlers = nullptr);
    void processRequest(http::HttpConnection& connection, http::HttpRequest request) override;
    // OPTIONS and UNLOCK always; PUT (journaled here, uploaded later), GET, HEAD and PROPFIND when
    // the handlers say so; anything else (it asks or changes the bucket) never.
    bool answersLocally(const http::HttpRequest& request) const override;

private:
    std::shared_ptr<MethodHandlers> handlers_;
};

}  // namespace velmora::webdav
