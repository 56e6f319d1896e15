#include "core/webdav/WebDAVHandlers.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/util/Text.h"
#include "core/http/ByteRange.h"
#include "core/webdav/DestinationHeader.h"
#include "core/webdav/FolderIndexPage.h"
#include "core/webdav/LockAnswer.h"
#include "core/webdav/MultistatusWriter.h"

namespace velmora::webdav {

namespace {

const std::string* header(const http::HeaderMap& headers, const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

Error clientGone() { return Error{"POSIX", EPIPE, "The client went away"}; }

// The answer for a failed drive operation. A bucket that could not be reached, and a file this
// computer has no key for, say why in one line; the other answers carry no body.
void answerError(http::HttpConnection& connection, const Error& error) {
    if (error.domain != drive::kDriveErrorDomain) return connection.sendResponse("500 Internal Server Error");
    switch (error.code) {
        case drive::kBadPath: return connection.sendResponse("400 Bad Request");
        case drive::kForbidden:
            if (error.description.empty()) return connection.sendResponse("403 Forbidden");
            return connection.sendResponse("403 Forbidden", {{"Content-Type", "text/plain; charset=utf-8"}},
                                           error.description + "\n");
        case drive::kNotFound: return connection.sendResponse("404 Not Found");
        case drive::kPreconditionFailed: return connection.sendResponse("412 Precondition Failed");
        case drive::kBucketError:
            return connection.sendResponse("502 Bad Gateway", {{"Content-Type", "text/plain; charset=utf-8"}},
                                           error.description + "\n");
        default: return connection.sendResponse("500 Internal Server Error");
    }
}

void serveFile(http::HttpConnection& connection, const cache::CachedFile& file, const std::string* range,
               const std::string& contentType, bool isHead) {
    http::ResponseHeaders headers{{"Content-Type", contentType}, {"Accept-Ranges", "bytes"}};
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

}  // namespace

WebDAVHandlers::WebDAVHandlers(std::shared_ptr<drive::DriveState> state) : state_(std::move(state)) {}

// ---- Listings ----

void WebDAVHandlers::handlePropfind(http::HttpConnection& connection, const std::string& baseHref,
                                    const std::string& cleanPath, const http::HeaderMap& headers) {
    bool depthZero = MultistatusWriter::isDepthZero(header(headers, "depth"));
    MultistatusWriter writer(baseHref, std::chrono::system_clock::now(), state_->isEncrypting());

    auto entry = state_->stat(cleanPath);
    if (!entry.ok()) return answerError(connection, entry.error());
    switch (entry->kind) {
        case drive::Entry::Kind::missing:
            return connection.sendResponse("404 Not Found");
        case drive::Entry::Kind::file:
            writer.addListedFile(entry->file);
            break;
        case drive::Entry::Kind::folder:
            if (cleanPath.empty()) {
                writer.addRoot();
            } else {
                writer.addFolder(entry->folderPrefix);
            }
            if (!depthZero) {
                auto children = state_->list(entry->folderPrefix);
                if (!children.ok()) return answerError(connection, children.error());
                writer.addChildren(children->files, children->folders);
            }
            break;
    }
    connection.sendResponse("207 Multi-Status", {{"Content-Type", std::string(MultistatusWriter::kContentType)}},
                            writer.text());
}

// ---- Reads ----

void WebDAVHandlers::answerFolderIndex(http::HttpConnection& connection, const std::string& baseHref,
                                       const std::string& cleanPath, bool isHead) {
    std::string prefix = cleanPath.empty() || cleanPath.back() == '/' ? cleanPath : cleanPath + "/";
    auto listing = state_->list(prefix);
    if (!listing.ok()) return answerError(connection, listing.error());
    std::string linkBase;
    if (!cleanPath.empty() && cleanPath.back() != '/') linkBase = cleanPath.substr(cleanPath.rfind('/') + 1) + "/";
    std::string page =
        FolderIndexPage::render(baseHref + "/" + cleanPath, linkBase, prefix, *listing, state_->isEncrypting());
    http::ResponseHeaders answer{{"Content-Type", "text/html; charset=utf-8"}};
    if (isHead) {
        answer["Content-Length"] = std::to_string(page.size());
        return connection.sendResponse("200 OK", answer);
    }
    connection.sendResponse("200 OK", answer, page);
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
    if (isHead) {
        auto head = state_->head(cleanPath);
        if (!head.ok()) return answerError(connection, head.error());
        if (!head->found) return answerMissing();
        http::ResponseHeaders answer{{"Content-Type", head->contentType}, {"Accept-Ranges", "bytes"}};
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

    // A whole plain object goes to the client while it arrives, every byte as it comes; the file
    // is made durable and cached afterwards (a read of it meanwhile waits for that in the cache).
    bool passedOn = false;
    r2::DownloadObserver tee;
    // A whole file is typed by its name, as it is when it comes from the cache.
    const std::string contentType = r2::R2Client::mimeType(cleanPath);
    tee.begin = [&](const std::string&, std::uint64_t length) -> Status {
        passedOn = true;
        http::ResponseHeaders answer{{"Content-Type", contentType},
                               {"Accept-Ranges", "bytes"},
                               {"Content-Length", std::to_string(length)}};
        if (!connection.beginResponse("200 OK", answer, length)) return clientGone();
        return Status::success();
    };
    tee.data = [&](std::span<const std::uint8_t> piece) -> Status {
        return connection.sendBodyPiece(piece) ? Status::success() : clientGone();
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
            break;
    }
    if (!read->partial && !read->contentRange) return serveFile(connection, *read->file, range, read->contentType, false);
    // A range fetched from the bucket as it answered it.
    http::ResponseHeaders answer{{"Content-Type", read->contentType},
                           {"Accept-Ranges", "bytes"},
                           {"Content-Length", std::to_string(read->file->size())}};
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
    // Nothing is acknowledged unless it is durably journaled; a full disk says so.
    auto refuse = [&](const Error& error) {
        bool full = error.domain == "POSIX" && (error.code == ENOSPC || error.code == EDQUOT);
        connection.sendResponse(full ? "507 Insufficient Storage" : "500 Internal Server Error");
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
        return refuse(saved.error());
    }
    connection.sendResponse("201 Created");
}

// ---- Namespace changes ----

void WebDAVHandlers::handleMkcol(http::HttpConnection& connection, const std::string& cleanPath) {
    if (auto made = state_->makeFolder(cleanPath); !made.ok()) return answerError(connection, made.error());
    connection.sendResponse("201 Created");
}

void WebDAVHandlers::handleDelete(http::HttpConnection& connection, const std::string& cleanPath, const http::HeaderMap&) {
    if (auto removed = state_->remove(cleanPath); !removed.ok()) return answerError(connection, removed.error());
    connection.sendResponse("204 No Content");
}

void WebDAVHandlers::transfer(http::HttpConnection& connection, const std::string& cleanPath, const http::HeaderMap& headers,
                              bool keepSource) {
    const std::string* destinationHeader = header(headers, "destination");
    if (!destinationHeader) return connection.sendResponse("400 Bad Request");
    auto destination = destinationKey(*destinationHeader);
    if (!destination || !isStorableKey(*destination)) return connection.sendResponse("400 Bad Request");
    const std::string* overwriteHeader = header(headers, "overwrite");
    bool mayOverwrite = !(overwriteHeader && text::toLowerAscii(*overwriteHeader) == "f");
    const std::string* depth = header(headers, "depth");
    bool depthZero = depth && *depth == "0";

    auto replaced = state_->transfer(cleanPath, *destination, keepSource, mayOverwrite, depthZero);
    if (!replaced.ok()) return answerError(connection, replaced.error());
    connection.sendResponse(keepSource && *replaced ? "204 No Content" : "201 Created");
}

void WebDAVHandlers::handleMove(http::HttpConnection& connection, const std::string& cleanPath, const http::HeaderMap& headers) {
    transfer(connection, cleanPath, headers, false);
}

void WebDAVHandlers::handleCopy(http::HttpConnection& connection, const std::string& cleanPath, const http::HeaderMap& headers) {
    transfer(connection, cleanPath, headers, true);
}

// ---- Locks: granted, never kept ----

void WebDAVHandlers::handleLock(http::HttpConnection& connection, const std::string& cleanPath, const http::HttpRequest&) {
    std::string token = makeLockToken();
    connection.sendResponse(state_->hasLocalCopy(cleanPath) ? "200 OK" : "201 Created",
                            {{"Content-Type", "application/xml; charset=utf-8"}, {"Lock-Token", "<" + token + ">"}},
                            lockDiscoveryBody(token));
}

void WebDAVHandlers::handleUnlock(http::HttpConnection& connection, const std::string&) {
    connection.sendResponse("204 No Content");
}

}  // namespace velmora::webdav
