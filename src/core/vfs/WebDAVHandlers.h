#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cache/DiskCache.h"
#include "core/r2/R2ClientSlot.h"
#include "core/upload/UploadQueue.h"
#include "core/vfs/WebDAVDispatcher.h"

namespace velmora::vfs {

// The WebDAV methods on the bucket: listings, reads, saves and namespace changes, with the disk
// cache in front of the bucket and the write-back queue behind every save.
//
// Saves are acknowledged once their content is journaled; until the upload is done the pending
// save is what listings, reads and namespace changes see for its key. Folder deletes, moves and
// copies act on everything under the folder's prefix.
//
// Thread-safe: called from the server's worker threads, several at a time. Holds no lock of its
// own; the cache, the queue and the bucket client are each safe for concurrent use.
class WebDAVHandlers final : public MethodHandlers {
public:
    WebDAVHandlers(std::shared_ptr<r2::R2ClientSlot> client, std::shared_ptr<cache::DiskCache> cache,
                   std::shared_ptr<upload::UploadQueue> uploads);

    void handlePropfind(HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                        const HeaderMap& headers) override;
    void handleGet(HttpConnection&, const std::string& cleanPath, const HeaderMap& headers, bool isHead) override;
    void handlePut(HttpConnection&, const std::string& cleanPath, HttpRequest& request) override;
    void handleMkcol(HttpConnection&, const std::string& cleanPath) override;
    void handleDelete(HttpConnection&, const std::string& cleanPath, const HeaderMap& headers) override;
    void handleMove(HttpConnection&, const std::string& cleanPath, const HeaderMap& headers) override;
    void handleCopy(HttpConnection&, const std::string& cleanPath, const HeaderMap& headers) override;
    void handleLock(HttpConnection&, const std::string& cleanPath, const HttpRequest& request) override;
    void handleUnlock(HttpConnection&, const std::string& cleanPath) override;

private:
    using Listing = cache::DiskCache::Listing;
    enum class Kind { missing, file, folder };

    // Through the listing cache; a fresh fetch also tells whether the prefix's marker was listed.
    std::optional<Listing> listing(const r2::R2Client& client, const std::string& prefix,
                                   bool* markerListed = nullptr);
    std::optional<Listing> existingFolderListing(const r2::R2Client& client, const std::string& prefix);
    void addPending(const std::string& prefix, Listing& listing) const;
    // What a clean path names: a pending or stored object, a folder (prefix returned), or nothing.
    Result<Kind> classify(const r2::R2Client& client, const std::string& cleanPath, std::string& folderPrefix);
    void transfer(HttpConnection&, const std::string& cleanPath, const HeaderMap& headers, bool keepSource);
    Status transferFile(const r2::R2Client& client, const std::string& from, const std::string& to, bool keepSource);
    Status transferFolder(const r2::R2Client& client, const std::string& from, const std::string& to, bool keepSource,
                          bool markerOnly);
    Status deleteFolder(const r2::R2Client& client, const std::string& prefix);
    void serveCachedFile(HttpConnection&, const std::string& cleanPath, const cache::CachedFile& file,
                         const std::string* range, const std::string& contentType, bool isHead);

    std::shared_ptr<r2::R2ClientSlot> client_;
    std::shared_ptr<cache::DiskCache> cache_;
    std::shared_ptr<upload::UploadQueue> uploads_;
};

}  // namespace velmora::vfs
