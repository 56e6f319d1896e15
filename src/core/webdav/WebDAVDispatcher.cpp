/*
 * Turns a request into one handler call or an immediate status. Both entry points first reduce the
 * path with the same function, so the forecast of whether an answer is local and the answer itself
 * judge the same key. Processing then runs through a chain of early exits, and only a request that
 * passes them all reaches the method table. From there the handler owns the reply, so nothing may
 * be sent after it returns.
 */
#include "core/webdav/WebDAVDispatcher.h"

#include "core/drive/DriveTypes.h"
#include "core/util/Text.h"

namespace velmora::webdav {

CleanPath cleanRequestPath(const std::string& path) {
    CleanPath result;
    std::string_view rest = path;
    if (text::startsWithIgnoringCase(rest, "/velmora")) {
        rest.remove_prefix(8);
        // One fixed spelling whatever case the client typed: "/VELMORA/a" gives this prefix and
        // the key "a".
        result.baseHref = "/Velmora";
    }
    std::string clean;
    clean.reserve(rest.size());
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view segment = rest.substr(start, end - start);
        if (segment == "." || segment == "..") result.valid = false;
        // Empty segments come from leading or doubled slashes, so "//a///b/" becomes "a/b/". The
        // slash is added only where the input had one after the segment, which keeps "a/b"
        // distinct from "a/b/".
        if (!segment.empty()) {
            clean += segment;
            if (end < rest.size()) clean += '/';
        }
        // After a last segment without a slash this is one past the size, which ends the loop
        // before another substr.
        start = end + 1;
    }
    result.cleanPath = std::move(clean);
    return result;
}

bool isStorableKey(std::string_view cleanPath) {
    constexpr std::size_t kMaxKeyBytes = 1024;
    // The limit counts bytes, not characters: 400 characters of three UTF-8 bytes each make 1,200
    // and are refused.
    return cleanPath.size() <= kMaxKeyBytes && text::isStorableName(cleanPath);
}

WebDAVDispatcher::WebDAVDispatcher(std::shared_ptr<MethodHandlers> handlers) : handlers_(std::move(handlers)) {}

// Mirrors the early exits of processRequest without sending anything; a change to those exits must
// be matched here.
bool WebDAVDispatcher::answersLocally(const http::HttpRequest& request) const {
    const std::string& method = request.method;
    if (method == "OPTIONS" || method == "UNLOCK") return true;
    if (!handlers_) return true;
    if (method != "GET" && method != "HEAD" && method != "PROPFIND" && method != "PUT") return false;
    CleanPath path = cleanRequestPath(request.path);
    if (!path.valid) return true;  // answered 400 at once
    if (drive::isSafetyNetKey(path.cleanPath)) return true;  // answered 404 at once
    if (method == "PUT") return handlers_->savesLocally(path.cleanPath);
    return handlers_->answersLocally(path.cleanPath, method == "PROPFIND");
}

void WebDAVDispatcher::processRequest(http::HttpConnection& connection, http::HttpRequest request) {
    const std::string& method = request.method;
    CleanPath path = cleanRequestPath(request.path);
    // Comes before the path and handler checks, so it succeeds even for an invalid path or with no
    // handlers set.
    if (method == "OPTIONS") {
        connection.sendResponse("200 OK", {{"DAV", "1, 2"},
                                           {"MS-Author-Via", "DAV"},
                                           {"Allow", "OPTIONS, GET, HEAD, PROPFIND, PUT, DELETE, MKCOL, MOVE, COPY, "
                                                     "PROPPATCH, LOCK, UNLOCK"}});
        return;
    }
    if (!handlers_) {
        connection.sendResponse("501 Not Implemented");
        return;
    }
    // The safety net's folder is the drive's own: nothing of it is there for any client.
    if (path.valid && drive::isSafetyNetKey(path.cleanPath)) {
        connection.sendResponse("404 Not Found");
        return;
    }
    // Only methods that name a new key here face the stricter test, so existing odd names can
    // still be read or deleted. MOVE and COPY create a key too, but theirs is in the Destination
    // header, which their handler checks.
    bool creates = method == "PUT" || method == "MKCOL";
    if (!path.valid || (creates && (!request.pathDecoded || !isStorableKey(path.cleanPath)))) {
        connection.sendResponse("400 Bad Request");
        return;
    }
    if (method == "PROPFIND") {
        handlers_->handlePropfind(connection, path.baseHref, path.cleanPath, request);
    } else if (method == "PROPPATCH") {
        handlers_->handleProppatch(connection, path.baseHref, path.cleanPath, request);
    } else if (method == "GET" || method == "HEAD") {
        handlers_->handleGet(connection, path.baseHref, path.cleanPath, request.headers, method == "HEAD");
    } else if (method == "PUT") {
        // The request is passed as mutable because the handler moves the body out of it into the
        // content file.
        handlers_->handlePut(connection, path.cleanPath, request);
    } else if (method == "MKCOL") {
        handlers_->handleMkcol(connection, path.cleanPath, request);
    } else if (method == "DELETE") {
        handlers_->handleDelete(connection, path.cleanPath, request.headers);
    } else if (method == "MOVE") {
        handlers_->handleMove(connection, path.cleanPath, request.headers);
    } else if (method == "COPY") {
        handlers_->handleCopy(connection, path.cleanPath, request.headers);
    } else if (method == "LOCK") {
        handlers_->handleLock(connection, path.baseHref, path.cleanPath, request);
    } else if (method == "UNLOCK") {
        handlers_->handleUnlock(connection, path.cleanPath, request.headers);
    } else {
        connection.sendResponse("501 Not Implemented");
    }
}

}  // namespace velmora::webdav
