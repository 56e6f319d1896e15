/*
 * Answers WebDAV requests for a file tree kept as objects in a bucket, drawing on three sources:
 * saves waiting in the upload queue, the disk cache and the bucket itself. Reads ask them in that
 * order, so a file is readable before its upload is done. A save goes to the queue and the cache,
 * while moves, copies and deletes deal with pending saves first, then with stored objects, and
 * drop the cached listings afterwards. Folders are key prefixes ending in a slash, with or without
 * a marker object, so classify() has to find out what a path names before it is changed.
 */
#include "core/vfs/WebDAVHandlers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/util/Text.h"
#include "core/vfs/ByteRange.h"
#include "core/vfs/DestinationHeader.h"
#include "core/vfs/LockAnswer.h"
#include "core/vfs/MultistatusWriter.h"

namespace velmora::vfs {
namespace fs = std::filesystem;

namespace {

constexpr const char* kOctetStream = "application/octet-stream";

const std::string* header(const HeaderMap& headers, const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Tells an absent object from a failed call. Only a 404 proves absence; after any other error the
// object may well exist, so callers pass that error on.
bool isNotFound(const Error& error) { return error.domain == r2::kR2ErrorDomain && error.code == 404; }

Error clientGone() { return Error{"POSIX", EPIPE, "The client went away"}; }

// An open file descriptor that closes itself.
struct OpenFile {
    int fd = -1;
    std::uint64_t size = 0;
    // A failed open leaves fd at -1 and size at 0, so callers test fd. The seek leaves the file
    // offset at the end, and a dup() shares that offset, so the content has to be read with
    // explicit positions, as sendFileResponse() does.
    explicit OpenFile(const fs::path& path) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            off_t end = ::lseek(fd, 0, SEEK_END);
            size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
        }
    }
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor number a second time, when it may already belong to
    // another file.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

}  // namespace

WebDAVHandlers::WebDAVHandlers(std::shared_ptr<r2::R2ClientSlot> client, std::shared_ptr<cache::DiskCache> cache,
                               std::shared_ptr<upload::UploadQueue> uploads)
    : client_(std::move(client)), cache_(std::move(cache)), uploads_(std::move(uploads)) {}

// ---- Listings ----

std::optional<WebDAVHandlers::Listing> WebDAVHandlers::listing(const r2::R2Client& client, const std::string& prefix,
                                                              bool* markerListed) {
    // A cached listing leaves *markerListed untouched, so the caller has to set it to false
    // beforehand.
    if (auto cached = cache_->getCachedListing(prefix)) return cached;
    // Taken before the bucket is asked and handed back with the result, so the cache can compare
    // its state from before the call with the one at storing time.
    auto mark = cache_->listingMark(prefix);
    auto listed = client.listObjects(prefix, "/");
    if (!listed.ok()) return std::nullopt;
    cache_->setCachedListingIfCurrent(prefix, listed->files, listed->folders, mark);
    if (markerListed) *markerListed = listed->markerListed;
    // The vectors are moved out only here because the cache call above still reads them.
    return Listing{std::move(listed->files), std::move(listed->folders)};
}

// The listing of `prefix` (pending saves included) if that alone shows the folder exists: it holds
// something, or its marker object was listed. Absent otherwise, or when the bucket call failed.
std::optional<WebDAVHandlers::Listing> WebDAVHandlers::existingFolderListing(const r2::R2Client& client,
                                                                            const std::string& prefix) {
    bool marker = false;
    auto result = listing(client, prefix, &marker);
    if (!result) return std::nullopt;
    // Merged into the returned copy after listing() has stored the bucket's own answer. The cache
    // therefore holds no pending saves, and one that is cancelled later leaves nothing behind
    // there.
    addPending(prefix, *result);
    // An empty result without a marker proves nothing, since a prefix that does not exist lists
    // the same way. The caller then looks in the parent's listing.
    if (!marker && result->items.empty() && result->folders.empty()) return std::nullopt;
    return result;
}

// Saves still waiting for their upload belong in their folder's listing (with their local size
// and time), and so do the folders they imply, so a file never vanishes between save and upload.
void WebDAVHandlers::addPending(const std::string& prefix, Listing& listing) const {
    bool encrypting = client_->get()->isEncrypting();
    for (const auto& pending : uploads_->pending(prefix)) {
        // With prefix "docs/", the key "docs/a/b.txt" leaves "a/b.txt" and adds the folder
        // "docs/a/", while "docs/c.txt" leaves "c.txt" and becomes an item.
        std::string rest = pending.key.substr(prefix.size());
        // A key equal to the prefix is the folder itself, which is not its own child.
        if (rest.empty()) continue;
        if (auto slash = rest.find('/'); slash != std::string::npos) {
            std::string folder = prefix + rest.substr(0, slash + 1);
            // Several saves can imply the same folder, and the bucket may have listed it already;
            // it must appear once.
            if (std::find(listing.folders.begin(), listing.folders.end(), folder) == listing.folders.end())
                listing.folders.push_back(folder);
            continue;
        }
        r2::S3ObjectItem item;
        item.key = pending.key;
        // Listed sizes of encrypted objects are stored sizes; the writer takes the overhead off again.
        item.size = static_cast<std::int64_t>(pending.size) + (encrypting ? MultistatusWriter::kEncryptionOverhead : 0);
        item.lastModified = pending.savedAt;
        // A pending save of a stored key replaces the stored entry, because its size and time are
        // the newer ones and a key must not be listed twice.
        auto existing = std::find_if(listing.items.begin(), listing.items.end(),
                                     [&](const r2::S3ObjectItem& i) { return i.key == item.key; });
        if (existing != listing.items.end()) {
            *existing = item;
        } else {
            listing.items.push_back(item);
        }
    }
}

// Describes one path, plus one level of children unless the depth is zero. A file known to the
// queue or the cache is answered without a bucket call; otherwise the parent's listing decides
// whether the path is a file, a folder or missing.
void WebDAVHandlers::handlePropfind(HttpConnection& connection, const std::string& baseHref,
                                    const std::string& cleanPath, const HeaderMap& headers) {
    auto client = client_->get();
    bool depthZero = MultistatusWriter::isDepthZero(header(headers, "depth"));
    MultistatusWriter writer(baseHref, std::chrono::system_clock::now(), client->isEncrypting());
    auto answer = [&] {
        connection.sendResponse("207 Multi-Status", {{"Content-Type", std::string(MultistatusWriter::kContentType)}},
                                writer.text());
    };

    // The root has no parent listing to be found in, so its own listing is the whole answer and a
    // failed one is a server error.
    if (cleanPath.empty()) {
        auto root = listing(*client, "");
        if (!root) return connection.sendResponse("500 Internal Server Error");
        addPending("", *root);
        writer.addRoot();
        if (!depthZero) writer.addChildren(root->items, root->folders);
        return answer();
    }

    // Asked before the cache because the waiting save is the latest content. Both branches pass
    // the plain local size, without the overhead that addPending() adds for listed items.
    if (auto pending = uploads_->pendingFor(cleanPath)) {
        writer.addCachedFile(cleanPath, static_cast<std::int64_t>(pending->size));
        return answer();
    }
    if (auto size = cache_->cachedFileSize(cleanPath)) {
        writer.addCachedFile(cleanPath, static_cast<std::int64_t>(*size));
        return answer();
    }

    std::string parent = MultistatusWriter::parentPrefix(cleanPath);
    // A folder named with its trailing slash shows itself in its own listing, which the answer
    // needs anyway: one bucket call instead of two when the parent's listing (the root's can be
    // large) is not cached.
    if (cleanPath.back() == '/' && !cache_->getCachedListing(parent)) {
        if (auto own = existingFolderListing(*client, cleanPath)) {
            writer.addFolder(cleanPath);
            if (!depthZero) writer.addChildren(own->items, own->folders);
            return answer();
        }
    }
    auto siblings = listing(*client, parent);
    if (!siblings) return connection.sendResponse("404 Not Found");
    addPending(parent, *siblings);
    // Runs after addPending(), so a file or folder that exists only as a pending save is found as
    // well.
    auto target = MultistatusWriter::locate(cleanPath, siblings->items, siblings->folders);
    switch (target.kind) {
        case MultistatusWriter::Target::Kind::missing:
            return connection.sendResponse("404 Not Found");
        case MultistatusWriter::Target::Kind::file:
            writer.addListedFile(*target.file);
            return answer();
        case MultistatusWriter::Target::Kind::folder:
            break;
    }
    // Only a folder gets here. The prefix comes from locate(), because cleanPath may name the
    // folder without its trailing slash.
    writer.addFolder(target.folderPrefix);
    if (!depthZero) {
        auto children = listing(*client, target.folderPrefix);
        if (!children) {
            // Listed as empty until the entry expires, so a failing folder does not hammer the bucket.
            cache_->setCachedListing(target.folderPrefix, {}, {});
            children = Listing{};
        }
        // Also done after a failed bucket call, so saves still waiting under this folder show up
        // even then.
        addPending(target.folderPrefix, *children);
        writer.addChildren(children->items, children->folders);
    }
    answer();
}

// ---- Reads ----

void WebDAVHandlers::serveCachedFile(HttpConnection& connection, const std::string& cleanPath,
                                     const cache::CachedFile& file, const std::string* range,
                                     const std::string& contentType, bool isHead) {
    (void)cleanPath;
    ResponseHeaders headers{{"Content-Type", contentType}, {"Accept-Ranges", "bytes"}};
    // The defaults describe the whole file, and a range that does not parse leaves them in place.
    // For a file of 1000 bytes, "bytes=200-299" gives status 206, offset 200 and length 100.
    std::uint64_t offset = 0;
    std::uint64_t length = file.size();
    std::string status = "200 OK";
    if (range) {
        if (auto parsed = parseByteRange(*range, static_cast<std::int64_t>(file.size()))) {
            status = "206 Partial Content";
            offset = static_cast<std::uint64_t>(parsed->start);
            length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, parsed->length()));
            headers["Content-Range"] = parsed->contentRange();
        }
    }
    // Set explicitly because a HEAD answer is sent without a body from which the length could be
    // taken.
    headers["Content-Length"] = std::to_string(length);
    if (isHead || length == 0) return connection.sendResponse(status, headers);
    connection.sendFileResponse(status, headers, file.fd(), offset, length);
}

// A stored or pending copy on disk is served through serveCachedFile(). Otherwise the object is
// downloaded to a staging file, and is either passed to the client while it arrives (tee) or sent
// from that file afterwards.
void WebDAVHandlers::handleGet(HttpConnection& connection, const std::string& cleanPath, const HeaderMap& headers,
                               bool isHead) {
    auto client = client_->get();
    const std::string* range = header(headers, "range");
    const std::string localType = r2::R2Client::mimeType(cleanPath);

    // A save still waiting for its upload is read from its journaled content.
    if (auto pending = uploads_->pendingFor(cleanPath)) {
        // The data file can be gone by the time it is opened. The open then fails and the cache
        // and the bucket are tried instead.
        OpenFile content(pending->dataFile);
        if (content.fd >= 0) {
            // content closes its own descriptor at the end of this block, so the view gets a
            // duplicate.
            cache::CachedFile view(::dup(content.fd), content.size);
            return serveCachedFile(connection, cleanPath, view, range, localType, isHead);
        }
    }
    if (auto cached = cache_->openCachedFile(cleanPath)) {
        // A range that does not fit the cached size is not answered from the cache; the request
        // goes on to the bucket, which decides.
        if (!range || parseByteRange(*range, static_cast<std::int64_t>(cached->size())))
            return serveCachedFile(connection, cleanPath, *cached, range, localType, isHead);
    }

    auto staged = cache_->createStagingFile();
    if (!staged.ok()) return connection.sendResponse("500 Internal Server Error");
    // Encrypted objects are opened whole anyway, so a range of one is cut from the cached file.
    bool whole = !range || client->isEncrypting();
    // A whole plain object goes to the client while it fills the cache, not after. Its last piece
    // is held back until the file is in the cache, so a client that reads it again at once finds
    // it there.
    bool passedOn = false;
    // Counters for finding the last piece. With 100 bytes promised and pieces of 40, 40 and 20,
    // sent reaches 40 and 80, which are passed on, then 100, which is held back in lastPiece.
    std::uint64_t promised = 0;
    std::uint64_t sent = 0;
    std::vector<std::uint8_t> lastPiece;
    // The callbacks capture locals by reference, so the observer must not be used after
    // getObjectToFile() has returned.
    r2::DownloadObserver tee;
    tee.begin = [&](const std::string& contentType, std::uint64_t length) -> Status {
        // Set before the head is sent, not after. Even a failed send may have put part of the head
        // on the wire, so no second answer may follow.
        passedOn = true;
        promised = length;
        ResponseHeaders answer{{"Content-Type", contentType},
                               {"Accept-Ranges", "bytes"},
                               {"Content-Length", std::to_string(length)}};
        if (!connection.beginResponse("200 OK", answer, length)) return clientGone();
        return Status::success();
    };
    tee.data = [&](std::span<const std::uint8_t> piece) -> Status {
        sent += piece.size();
        if (sent >= promised) {
            lastPiece.assign(piece.begin(), piece.end());
            return Status::success();
        }
        return connection.sendBodyPiece(piece) ? Status::success() : clientGone();
    };
    // A HEAD answer has no body to stream, and a range needs a different status and headers. If
    // the observer is handed over but begin() is not called, passedOn stays false and the answer
    // is made from the staged file.
    bool streaming = !range && !isHead;
    // whole is true whenever range is null, so *range is read only when there is a header.
    auto fetched = client->getObjectToFile(cleanPath, *staged, whole ? std::nullopt : std::optional<std::string>(*range),
                                           streaming ? &tee : nullptr);
    if (!fetched.ok()) {
        cache_->discardStaged(*staged);
        // Once the answer started, the short body tells the client.
        if (!passedOn) connection.sendResponse("404 Not Found");
        return;
    }
    if (passedOn) {
        (void)cache_->commitStaged(cleanPath, *staged);
        // For an empty object lastPiece is still empty, and SocketConnection sends nothing for an
        // empty piece.
        connection.sendBodyPiece(lastPiece);
        return;
    }
    // Must be opened before the commit or discard below. After either, the staged path may no
    // longer name this file, while an open descriptor still reaches its content.
    OpenFile content(*staged);
    if (whole) {
        (void)cache_->commitStaged(cleanPath, *staged);
    } else {
        cache_->discardStaged(*staged);  // ranged fetches are never cached; the open file stays readable
    }
    // Checked only now, so that the staging file has been committed or discarded even when it
    // could not be opened.
    if (content.fd < 0) return connection.sendResponse("500 Internal Server Error");
    cache::CachedFile view(::dup(content.fd), content.size);
    // Any range is cut here from the complete file, which is how ranges of encrypted objects are
    // answered.
    if (whole) return serveCachedFile(connection, cleanPath, view, range, fetched->mimeType, isHead);

    ResponseHeaders answer{{"Content-Type", fetched->mimeType},
                           {"Accept-Ranges", "bytes"},
                           {"Content-Length", std::to_string(content.size)}};
    std::string status = "200 OK";
    // The bucket may answer a range request with the whole object; the status then stays 200 and
    // no Content-Range is sent.
    if (fetched->isPartial) {
        status = "206 Partial Content";
        if (fetched->contentRange) answer["Content-Range"] = *fetched->contentRange;
    }
    if (isHead || content.size == 0) return connection.sendResponse(status, answer);
    // The offset is 0 because the file holds just the bytes that were fetched. For bytes 200 to
    // 299 it is 100 bytes long, and their place in the object is told by Content-Range alone.
    connection.sendFileResponse(status, answer, view.fd(), 0, content.size);
}

// ---- Saves ----

void WebDAVHandlers::handlePut(HttpConnection& connection, const std::string& cleanPath, HttpRequest& request) {
    if (!request.bodyComplete) {
        // The client went away in the middle of its chunked body: that is not its file.
        return connection.sendResponse("400 Bad Request");
    }
    if (cleanPath.empty()) return connection.sendResponse("405 Method Not Allowed");
    // The body is moved to a path chosen by the queue. Until enqueue() succeeds the file belongs
    // to this method, which removes it on failure; afterwards it belongs to the queue.
    fs::path content = uploads_->newDataPath();
    if (!request.body.moveTo(content).ok()) return connection.sendResponse("500 Internal Server Error");
    // The cache gets the same bytes through a hard link: no second copy of a large file.
    fs::path link = content;
    link += ".cache";
    std::error_code ec;
    // Linked before enqueue(), because from then on the queue may upload the content and remove
    // its name. A failed link does not fail the save: the exists() check below just skips the
    // cache.
    fs::create_hard_link(content, link, ec);
    auto queued = uploads_->enqueue(cleanPath, content, kOctetStream);
    if (!queued.ok()) {
        fs::remove(content, ec);
        fs::remove(link, ec);
        return connection.sendResponse("500 Internal Server Error");
    }
    // A link the cache did not adopt has no other owner, so it is removed here. The content stays
    // reachable under the queue's own name.
    if (fs::exists(link, ec) && !cache_->adoptFile(cleanPath, link).ok()) fs::remove(link, ec);
    // No listing is dropped here: pending saves are merged into every listing, and the listings
    // that show the key are dropped when its upload lands.
    connection.sendResponse("201 Created");
}

// ---- Namespace changes ----

void WebDAVHandlers::handleMkcol(HttpConnection& connection, const std::string& cleanPath) {
    auto client = client_->get();
    if (!client->createDirectory(cleanPath).ok()) return connection.sendResponse("500 Internal Server Error");
    // Dropped after the folder was created. If it were done before, a listing made in between
    // could be cached without the new folder.
    cache_->invalidateListing();
    connection.sendResponse("201 Created");
}

// Finds out what a path names, asking the queue before the bucket. folderPrefix has a meaning only
// when the result is Kind::folder. A trailing slash settles the matter without any lookup, so such
// a path is a folder even if nothing is stored under it; callers that need to know must strip the
// slash first.
Result<WebDAVHandlers::Kind> WebDAVHandlers::classify(const r2::R2Client& client, const std::string& cleanPath,
                                                      std::string& folderPrefix) {
    if (!cleanPath.empty() && cleanPath.back() == '/') {
        folderPrefix = cleanPath;
        return Kind::folder;
    }
    if (uploads_->pendingFor(cleanPath)) return Kind::file;
    auto head = client.headObject(cleanPath);
    if (head.ok()) return Kind::file;
    // An unclear answer must not pass for a missing object, or the caller would change things on a
    // wrong assumption.
    if (!isNotFound(head.error())) return head.error();
    // A folder named without its trailing slash.
    folderPrefix = cleanPath + "/";
    if (uploads_->hasPendingUnder(folderPrefix)) return Kind::folder;
    // Folders need no marker: for "docs", a single object such as "docs/a.txt" is enough to make
    // "docs/" a folder.
    auto any = client.hasObjectsUnder(folderPrefix);
    if (!any.ok()) return any.error();
    return *any ? Kind::folder : Kind::missing;
}

Status WebDAVHandlers::deleteFolder(const r2::R2Client& client, const std::string& prefix) {
    // Cancelled before the bucket is listed, so that these saves are not uploaded into the folder
    // after it was emptied.
    uploads_->cancelPrefix(prefix);
    // An empty delimiter lists the keys at every depth, where listing() passes "/" to get a single
    // level.
    auto everything = client.listObjects(prefix, "");
    if (!everything.ok()) return everything.error();
    std::optional<Error> failure;
    for (const auto& item : everything->files) {
        // One failure does not end the loop. The rest is still deleted, the last error is the one
        // reported, and the marker below is then kept.
        if (auto deleted = client.deleteObject(item.key); !deleted.ok()) failure = deleted.error();
    }
    // The marker goes last, so a folder that is only partly deleted is still there to retry.
    if (!failure) {
        if (auto deleted = client.deleteObject(prefix); !deleted.ok()) failure = deleted.error();
    }
    (void)cache_->removeCachedFilesWithPrefix(prefix);
    if (failure) return *failure;
    return {};
}

void WebDAVHandlers::handleDelete(HttpConnection& connection, const std::string& cleanPath, const HeaderMap&) {
    // Never the whole bucket.
    if (cleanPath.empty()) return connection.sendResponse("403 Forbidden");
    auto client = client_->get();
    std::string prefix;
    auto kind = classify(*client, cleanPath, prefix);
    if (!kind.ok()) return connection.sendResponse("500 Internal Server Error");
    Status deleted;
    if (*kind == Kind::folder) {
        deleted = deleteFolder(*client, prefix);
    } else {
        uploads_->cancel(cleanPath);
        deleted = client->deleteObject(cleanPath);
        if (deleted.ok()) (void)cache_->removeCachedFile(cleanPath);
    }
    // Done after a failed delete too, since a folder may have lost some of its objects by then.
    cache_->invalidateListing();
    if (!deleted.ok()) return connection.sendResponse("500 Internal Server Error");
    connection.sendResponse("204 No Content");
}

Status WebDAVHandlers::transferFile(const r2::R2Client& client, const std::string& from, const std::string& to,
                                    bool keepSource) {
    // An older pending save of the destination must not land over what arrives there now.
    uploads_->cancel(to);
    if (keepSource) {
        // A pending save is newer than any stored copy, so when there is one it is what gets
        // copied and the bucket's object is left alone. Either way the destination's cached
        // content is outdated and is dropped.
        if (!uploads_->copyPending(from, to)) {
            if (auto copied = client.copyObject(from, to); !copied.ok()) return copied;
        }
        (void)cache_->removeCachedFile(to);
        return {};
    }
    // A non-empty result means a pending save was redirected. Only without one is the stored
    // object itself moved.
    if (!uploads_->retarget(from, to).empty()) {
        // The save now goes to `to`; an older stored copy under `from` must go.
        auto deleted = client.deleteObject(from);
        (void)cache_->moveCachedFile(from, to);
        return deleted;
    }
    // The cached file follows only once the bucket has moved the object, so a failed move leaves
    // the cache in step with the source.
    if (auto moved = client.moveObject(from, to); !moved.ok()) return moved;
    (void)cache_->moveCachedFile(from, to);
    return {};
}

Status WebDAVHandlers::transferFolder(const r2::R2Client& client, const std::string& from, const std::string& to,
                                      bool keepSource, bool markerOnly) {
    // A folder without a marker object needs none at its new place, except when only the folder
    // itself is copied: then the marker is all that shows it.
    auto transferMarker = [&]() -> Status {
        // Only a 404 means there is no marker. Another error is returned, because the marker might
        // exist and would be lost unnoticed.
        auto head = client.headObject(from);
        if (!head.ok()) {
            if (!isNotFound(head.error())) return head.error();
            return markerOnly ? client.createDirectory(to) : Status();
        }
        return keepSource ? client.copyObject(from, to) : client.moveObject(from, to);
    };
    if (markerOnly) return transferMarker();

    // Source keys whose pending save already leads to the new place. The bucket loop must not
    // transfer their stored copies, which are older and would land on the same target key.
    std::set<std::string> handledLocally;
    if (keepSource) {
        for (const auto& pending : uploads_->pending(from)) {
            // The part after the old prefix is kept: moving "a/" to "b/" turns "a/x/y.txt" into
            // "b/x/y.txt".
            std::string target = to + pending.key.substr(from.size());
            if (uploads_->copyPending(pending.key, target)) handledLocally.insert(pending.key);
        }
    } else {
        for (auto& key : uploads_->retargetPrefix(from, to)) handledLocally.insert(key);
    }
    // Listed after the pending saves were handled, so one that was uploaded in the meantime is
    // found here as a stored object.
    auto everything = client.listObjects(from, "");
    if (!everything.ok()) return everything.error();
    std::optional<Error> failure;
    for (const auto& item : everything->files) {
        std::string target = to + item.key.substr(from.size());
        Status done;
        if (handledLocally.count(item.key)) {
            // The pending save supersedes the stored copy: drop the old one when moving.
            if (!keepSource) done = client.deleteObject(item.key);
        } else {
            done = keepSource ? client.copyObject(item.key, target) : client.moveObject(item.key, target);
        }
        if (!done.ok()) {
            failure = done.error();
            // The cache entry is left as it is for a key whose transfer failed, and the remaining
            // keys are still tried.
            continue;
        }
        if (keepSource) {
            (void)cache_->removeCachedFile(target);
        } else {
            (void)cache_->moveCachedFile(item.key, target);
        }
    }
    // Saves that were never uploaded are absent from the bucket's listing, so their cache entries
    // are brought up to date here.
    for (const auto& key : handledLocally) {
        if (keepSource) {
            (void)cache_->removeCachedFile(to + key.substr(from.size()));
        } else {
            (void)cache_->moveCachedFile(key, to + key.substr(from.size()));
        }
    }
    // The marker goes last, so a partial move leaves the source folder in place to retry.
    if (!failure) {
        if (auto marker = transferMarker(); !marker.ok()) failure = marker.error();
    }
    if (failure) return *failure;
    return {};
}

// Shared body of MOVE and COPY. All refusals come before the first change; after that, done
// carries the first failed step and each later step runs only while it is ok.
void WebDAVHandlers::transfer(HttpConnection& connection, const std::string& cleanPath, const HeaderMap& headers,
                              bool keepSource) {
    const std::string* destinationHeader = header(headers, "destination");
    if (!destinationHeader) return connection.sendResponse("400 Bad Request");
    auto destination = destinationKey(*destinationHeader);
    if (!destination) return connection.sendResponse("400 Bad Request");
    const std::string* overwriteHeader = header(headers, "overwrite");
    // Overwriting is allowed unless the header says "F" in either case; a missing header allows it
    // too.
    bool mayOverwrite = !(overwriteHeader && text::toLowerAscii(*overwriteHeader) == "f");
    // The bucket's root can be neither source nor target. This also guarantees that
    // destination->back() below has a character to read.
    if (cleanPath.empty() || destination->empty()) return connection.sendResponse("403 Forbidden");

    auto client = client_->get();
    std::string sourcePrefix;
    auto kind = classify(*client, cleanPath, sourcePrefix);
    if (!kind.ok() || *kind == Kind::missing) return connection.sendResponse("500 Internal Server Error");

    // A default Status is a success, which the done.ok() checks below rely on when nothing had to
    // be removed first.
    Status done;
    bool replaced = false;
    if (*kind == Kind::folder) {
        std::string targetPrefix = destination->back() == '/' ? *destination : *destination + "/";
        // A folder cannot go into itself: source "a/" and target "a/b/" are refused, as are equal
        // prefixes. The closing slash in both keeps "ab/" from being taken for a part of "a/".
        if (startsWith(targetPrefix, sourcePrefix)) return connection.sendResponse("403 Forbidden");
        std::string unused;
        // Asked without the slash, because classify() calls any path with one a folder and would
        // report every destination as existing.
        auto existing = classify(*client, targetPrefix.substr(0, targetPrefix.size() - 1), unused);
        if (!existing.ok()) return connection.sendResponse("500 Internal Server Error");
        replaced = *existing != Kind::missing;
        if (replaced && !mayOverwrite) return connection.sendResponse("412 Precondition Failed");
        if (replaced) {
            // Replace, never merge: the old destination goes first.
            if (*existing == Kind::file) {
                uploads_->cancel(targetPrefix.substr(0, targetPrefix.size() - 1));
                done = client->deleteObject(targetPrefix.substr(0, targetPrefix.size() - 1));
            }
            // Runs after a file was removed as well, since a bucket can hold the key "b" and keys
            // under "b/" side by side.
            if (done.ok()) done = deleteFolder(*client, targetPrefix);
        }
        const std::string* depth = header(headers, "depth");
        // The depth counts only for a copy; a move takes the whole folder whatever the header
        // says.
        bool markerOnly = keepSource && depth && *depth == "0";
        if (done.ok()) done = transferFolder(*client, sourcePrefix, targetPrefix, keepSource, markerOnly);
    } else {
        if (*destination == cleanPath) return connection.sendResponse("403 Forbidden");
        std::string destinationFolder;
        auto existing = classify(*client, *destination, destinationFolder);
        if (!existing.ok()) return connection.sendResponse("500 Internal Server Error");
        replaced = *existing != Kind::missing;
        if (replaced && !mayOverwrite) return connection.sendResponse("412 Precondition Failed");
        if (*existing == Kind::folder) done = deleteFolder(*client, destinationFolder);
        if (done.ok()) done = transferFile(*client, cleanPath, *destination, keepSource);
    }
    // Also needed after a failure, when part of a folder may already have been transferred or
    // removed.
    cache_->invalidateListing();
    if (!done.ok()) return connection.sendResponse("500 Internal Server Error");
    connection.sendResponse(keepSource && replaced ? "204 No Content" : "201 Created");
}

void WebDAVHandlers::handleMove(HttpConnection& connection, const std::string& cleanPath, const HeaderMap& headers) {
    transfer(connection, cleanPath, headers, false);
}

void WebDAVHandlers::handleCopy(HttpConnection& connection, const std::string& cleanPath, const HeaderMap& headers) {
    transfer(connection, cleanPath, headers, true);
}

// ---- Locks: granted, never kept ----

void WebDAVHandlers::handleLock(HttpConnection& connection, const std::string& cleanPath, const HttpRequest&) {
    // The token is made for this answer and stored nowhere, so no later request can be checked
    // against it.
    std::string token = makeLockToken();
    // Only the queue and the cache are asked, so granting a lock never waits for the bucket.
    bool local = uploads_->pendingFor(cleanPath).has_value() || cache_->cachedFileSize(cleanPath).has_value();
    connection.sendResponse(local ? "200 OK" : "201 Created",
                            {{"Content-Type", "application/xml; charset=utf-8"}, {"Lock-Token", "<" + token + ">"}},
                            lockDiscoveryBody(token));
}

void WebDAVHandlers::handleUnlock(HttpConnection& connection, const std::string&) {
    // There is no lock to look up, so the answer is the same for every path.
    connection.sendResponse("204 No Content");
}

}  // namespace velmora::vfs
