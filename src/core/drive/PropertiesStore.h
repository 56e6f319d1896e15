#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Error.h"
#include "core/cache/ListingCache.h"
#include "core/drive/DriveHealth.h"
#include "core/drive/DriveTypes.h"
#include "core/drive/KeyCheck.h"
#include "core/r2/R2ClientSlot.h"
#include "core/util/Mutex.h"

namespace velmora::drive {

// The properties clients set on files and folders (PROPPATCH), kept in the bucket in one hidden
// object per folder (kPropertiesName). An object is found through its folder's listing, read once
// per version and remembered; it is written only over the version that was read, so another
// device's change in between is read again and never undone.
//
// Changes made with changeSoon() are shown at once and written a moment later, all of a folder's
// in one write (a program that sets the times of a few hundred files it unpacked costs a few
// writes, not a few hundred); they are written at the latest when the store stops. Those of a
// folder that cannot be written yet (the bucket out of reach) are tried again every few seconds.
//
// Thread-safe: called from the server's workers. `mutex_` guards the remembered objects and the
// changes not written yet; `writeMutex_` lets one read-change-write of a properties object run at
// a time. The listings, the key check and the bucket client are each safe for concurrent use.
// start() and stop() are called from the owner's thread; the writer of the changes runs between.
class PropertiesStore {
public:
    // A folder's listing through the drive's listing cache, fetched when not fresh.
    using ListingFetch =
        std::function<Result<cache::ListingCache::Shared>(const r2::R2Client& client, const std::string& prefix)>;

    PropertiesStore(std::shared_ptr<r2::R2ClientSlot> client, cache::ListingCache& listings, DriveHealth& health,
                    std::shared_ptr<KeyCheck> keyCheck, ListingFetch fetchListing);

    // The properties of a file (`folder` false) or folder; empty when it has none. Without
    // `mayList` only a listing already at hand is consulted (none: empty).
    [[nodiscard]] Result<PropertyMap> properties(const std::string& path, bool folder, bool mayList = true);
    // The properties of the entries of the folder `prefix` (the keys as in kPropertiesName's
    // object). Costs nothing beyond the listing when the folder has none.
    [[nodiscard]] Result<std::map<std::string, PropertyMap>> folderProperties(const std::string& prefix,
                                                                              bool mayList = true);
    using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Sets (a value) and removes (nullopt) properties of an entry, all or none.
    [[nodiscard]] Status change(const std::string& path, bool folder, const Changes& changes);
    // The same change, shown from now on and written soon (see above). Cheap, never blocking.
    void changeSoon(const std::string& path, bool folder, const Changes& changes);

    // The writer of changeSoon()'s changes begins / ends; stop() writes what is left (as far as the
    // bucket takes it) before it returns.
    void start();
    void stop();
    // Whether every change made with changeSoon() is in the bucket, waiting at most `timeout` for it.
    bool waitUntilWritten(std::chrono::milliseconds timeout);
    ~PropertiesStore();

    // The properties of `from` follow it to `to` (kept at `from` too when `keepSource`); `to`
    // loses its own. Only logged when that fails: the move or copy itself is done.
    void follow(const r2::R2Client& client, const std::string& from, const std::string& to, bool folder,
                bool keepSource);
    // The properties of a deleted entry go with it. Only logged when that fails.
    void dropped(const r2::R2Client& client, const std::string& path, bool folder);

    // The most the properties of one folder's entries (names and values) may hold together; a
    // change beyond it is refused with kInsufficientStorage.
    static constexpr std::size_t kMaxFolderProperties = 1u << 20;

private:
    using FolderProperties = std::map<std::string, PropertyMap>;
    // `version` receives the ETag of the properties object read ("" when there is none).
    Result<FolderProperties> read(const r2::R2Client& client, const std::string& prefix, bool mayList = true,
                                  std::string* version = nullptr);
    // Stores `all` only over `readVersion` (or where there is no object, when ""); another
    // device's write in between is kPreconditionFailed.
    Status write(const r2::R2Client& client, const std::string& prefix, const FolderProperties& all,
                 const std::string& readVersion);
    // Reads the folder's properties, applies `change` (false: nothing to store) and stores them,
    // reading again when another device stored them in between. Called with writeMutex_ held.
    Status update(const r2::R2Client& client, const std::string& prefix,
                  const std::function<bool(FolderProperties&)>& change) REQUIRES(writeMutex_);

    // Entry name -> property -> value to set (nullopt: to remove), by folder prefix.
    using PendingChanges = std::map<std::string, std::map<std::string, std::map<std::string, std::optional<std::string>>>>;
    // `all` with the changes not written yet of folder `prefix` on top.
    void overlayPending(const std::string& prefix, FolderProperties& all) const REQUIRES(mutex_);
    // Writes the changes not written yet; those that fail are kept for the next time. True when
    // none is left.
    bool writePending();
    void writerLoop();

    std::shared_ptr<r2::R2ClientSlot> client_;
    cache::ListingCache& listings_;  // the drive state's, which owns this store
    DriveHealth& health_;            // the same
    std::shared_ptr<KeyCheck> keyCheck_;
    ListingFetch fetchListing_;

    util::Mutex mutex_;
    // Parsed properties objects by folder prefix, with the ETag they were read at.
    std::map<std::string, std::pair<std::string, FolderProperties>> read_ GUARDED_BY(mutex_);
    util::Mutex writeMutex_;  // one read-change-write of a properties object at a time
    PendingChanges pending_ GUARDED_BY(mutex_);
    bool writerStopping_ GUARDED_BY(mutex_) = false;
    int writing_ GUARDED_BY(mutex_) = 0;  // writePending() calls under way
    // The changes being written now (by one writePending() at a time): still shown until written.
    PendingChanges inFlight_ GUARDED_BY(mutex_);
    std::condition_variable pendingChanged_;
    std::thread writer_;
};

}  // namespace velmora::drive
