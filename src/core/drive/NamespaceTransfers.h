#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/Error.h"
#include "core/cache/FileCache.h"
#include "core/cache/ListingCache.h"
#include "core/drive/DriveHealth.h"
#include "core/drive/DriveTypes.h"
#include "core/drive/LockTable.h"
#include "core/drive/PropertiesStore.h"
#include "core/drive/SafetyNet.h"
#include "core/r2/R2ClientSlot.h"
#include "core/upload/UploadQueue.h"
#include "core/util/Clock.h"
#include "core/util/Mutex.h"

namespace velmora::drive {

// Deletes, moves and copies of files and folders, carried out together in the bucket, in the
// journal's pending saves and in the file cache:
// - The saves a change touches are held while it runs (UploadQueue::hold) and dropped or moved
//   only once the bucket did its part: a change the bucket fails leaves every acknowledged save
//   in place, and the client hears kUnavailable ("nothing was ...") or kBucketError.
// - A pending save follows its file on a move (retargeted in the journal, never uploaded twice).
// - Nothing of a folder is deleted or moved unless the whole folder could be listed; its marker
//   goes last, so a folder only partly done is still there to retry. A folder's objects are copied
//   16 at once and deleted 1,000 to a request.
// - The listings are patched with what was done, not thrown away; a fresh listing answers what a
//   path is without a request.
// - One change at a time of a file or folder: a second move or delete of an overlapping path
//   while one runs is kLocked (a client that gave up waiting and sent it again).
// - Properties follow their entries (PropertiesStore).
// - With the safety net on, what a delete removes is first copied in the bucket under a new place
//   of SafetyNet (Recently Deleted), and what a move or copy replaces under its earlier versions;
//   the original goes only once the copy succeeded. A pending save that goes with a delete moves
//   in the journal to that place and is uploaded there, so the content the user last saved is
//   what is kept, even while the bucket is out of reach.
// - The WebDAV locks of what is deleted or moved away end with it, in the same step; a lock never
//   moves with what it locked (a client that renamed a file it holds locked and then locks the new
//   name must get that lock), and a lock at a move's destination stays.
//
// Thread-safe: called from the server's workers. `mutex_` guards the claimed paths; everything
// else used here, the lock table included, is safe for concurrent use.
class NamespaceTransfers {
public:
    struct Parts {
        std::shared_ptr<r2::R2ClientSlot> client;
        std::shared_ptr<upload::UploadQueue> uploads;
        std::shared_ptr<cache::FileCache> files;
        cache::ListingCache* listings = nullptr;  // the drive state's, which owns this object
        DriveHealth* health = nullptr;            // the same
        PropertiesStore* properties = nullptr;    // the same
        // Whether the folder that would hold a path is missing (DriveState::parentMissing).
        std::function<bool(const std::string& path)> parentMissing;
        std::shared_ptr<const util::Clock> clock;  // the locks' time-outs
        // Where what a delete removes, and what a move or copy replaces, is kept first (the drive
        // state's; disabled: nothing is kept). `kept` hears the objects and stored bytes kept.
        const SafetyNet* safetyNet = nullptr;
        std::function<void(std::uint64_t objects, std::uint64_t bytes)> kept;
    };
    explicit NamespaceTransfers(Parts parts);

    LockTable& locks() { return locks_; }

    // Removes a file or a whole folder. kNotFound when there is nothing.
    [[nodiscard]] Status remove(const std::string& path);
    // Moves or copies a file or folder. Without `overwrite` an existing destination is
    // kPreconditionFailed. `depthZero` copies a folder without its contents. Returns whether a
    // destination was replaced.
    [[nodiscard]] Result<bool> transfer(const std::string& from, const std::string& to, bool keepSource, bool overwrite,
                                        bool depthZero);

private:
    // A file or folder being moved or deleted, from claimPath() to the claim's end.
    class PathClaim {
    public:
        PathClaim(NamespaceTransfers* owner, std::string path) : owner_(owner), path_(std::move(path)) {}
        PathClaim(PathClaim&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), path_(std::move(other.path_)) {}
        PathClaim(const PathClaim&) = delete;
        PathClaim& operator=(const PathClaim&) = delete;
        PathClaim& operator=(PathClaim&&) = delete;
        ~PathClaim();

    private:
        NamespaceTransfers* owner_;
        std::string path_;
    };
    // kLocked while a claimed path lies inside `path`, or `path` inside it.
    Result<PathClaim> claimPath(const std::string& path);

    // `version`, when given, receives what the bucket holds for a file: its ETag, "" for nothing,
    // or for a pending save what that save replaces (nullopt: not known). `listed`, when given,
    // receives the bucket's object of a file that is not pending (its stored size and ETag). With
    // `absentWhenUnlisted` a fresh listing of its folder that does not show it says it is missing.
    Result<Entry::Kind> kindOf(const r2::R2Client& client, const std::string& path, std::string& folderPrefix,
                               std::optional<std::string>* version = nullptr,
                               std::optional<cache::ListedFile>* listed = nullptr, bool absentWhenUnlisted = false);
    // Before the last entry of a folder without a marker object leaves it (a fresh listing says
    // so), the folder gets its marker, so it stays as on a disk.
    void keepFolderOf(const std::string& path);
    // Both change nothing (every pending save kept) when the bucket fails them. With a `place`
    // (SafetyNet::newPlace()) what goes is kept there first.
    Status removeFolder(const r2::R2Client& client, const std::string& prefix, const std::string& place);
    Status removeFile(const r2::R2Client& client, const std::string& key, const std::string& place);
    // A new place of the safety net, or "" while it is off.
    std::string keepingPlace(SafetyNet::Kind kind) const;
    // `destinationBase` is what the bucket holds at `to` ("" for nothing), for a pending save that
    // follows the file there. `listed` comes in as the bucket's object at `from` (when known) and
    // goes out as the one now at `to`, or empty when that is not known or a pending save went.
    Status transferFile(const r2::R2Client& client, const std::string& from, const std::string& to, bool keepSource,
                        const std::optional<std::string>& destinationBase, std::optional<cache::ListedFile>& listed);
    Status transferFolder(const r2::R2Client& client, const std::string& from, const std::string& to, bool keepSource,
                          bool markerOnly);

    const Parts parts_;
    upload::UploadQueue& uploads_;
    cache::FileCache& files_;
    cache::ListingCache& listings_;
    DriveHealth& health_;
    PropertiesStore& properties_;
    LockTable locks_;

    util::Mutex mutex_;
    std::multiset<std::string> busyPaths_ GUARDED_BY(mutex_);  // see claimPath()
};

}  // namespace velmora::drive
