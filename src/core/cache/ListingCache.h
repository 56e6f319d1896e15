#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/Clock.h"
#include "core/util/Mutex.h"

namespace velmora::cache {

// One object of a folder listing, as the drive shows it.
struct ListedFile {
    std::string key;
    std::int64_t size = 0;  // bytes as stored in the bucket (an encrypted object's include its overhead)
    std::chrono::system_clock::time_point lastModified{};
    std::string etag;  // the bucket's version of the object, without quotes; empty for a pending save
    // The entity tag clients are shown, quoted, where it is not the bucket's ETag: a save of this
    // drive is shown with the tag it had while pending, also once its upload landed.
    std::string tag;

    friend bool operator==(const ListedFile&, const ListedFile&) = default;
};

// The entity tag clients are shown for `file`, quoted ("" when it has none).
std::string entityTag(const ListedFile& file);

// One level of a folder: the objects directly in it and its sub-folder prefixes (each ending in
// "/"). `markerListed` tells whether the folder's own marker object exists.
struct Listing {
    std::vector<ListedFile> files;
    std::vector<std::string> folders;
    bool markerListed = false;

    const ListedFile* find(const std::string& key) const;
};

// Folder listings kept in memory for a short while, so the file manager's bursts of requests do
// not all reach the bucket. Keyed by the folder prefix ("" for the root, else ending in "/").
//
// A listing fetched while something changed under its prefix may already be stale: fetches take a
// mark first and store only if the mark is still current.
//
// Thread-safe.
class ListingCache {
public:
    static constexpr std::chrono::seconds kLifetime{10};

    explicit ListingCache(std::shared_ptr<const util::Clock> clock = util::Clock::system());

    // Listings are shared, never copied: a folder can hold many thousand objects.
    using Shared = std::shared_ptr<const Listing>;

    // The stored listing while younger than kLifetime, else null.
    [[nodiscard]] Shared get(const std::string& prefix) const EXCLUDES(mutex_);
    // The last listing stored for the prefix however old, or null: what a drive that cannot reach
    // its bucket shows. Invalidation does not forget it; the next listing stored replaces it. The
    // kLastKnownFolders folders stored most recently are kept.
    [[nodiscard]] Shared lastKnown(const std::string& prefix) const EXCLUDES(mutex_);
    static constexpr std::size_t kLastKnownFolders = 512;
    // The last known listings, oldest first, to keep them across a restart; and putting such
    // listings back as last known (never as fresh), before any listing of this run is stored.
    [[nodiscard]] std::vector<std::pair<std::string, Shared>> lastKnownListings() const EXCLUDES(mutex_);
    void restoreLastKnown(std::vector<std::pair<std::string, Shared>> listings) EXCLUDES(mutex_);

    struct Mark {
        std::uint64_t all = 0;
        std::uint64_t prefix = 0;
        std::size_t written = 0;  // changes noted in the prefix by then
        bool operator==(const Mark&) const = default;
    };
    [[nodiscard]] Mark mark(const std::string& prefix) const EXCLUDES(mutex_);
    // Stores the listing for kLifetime if nothing invalidated the prefix since `mark` was taken;
    // the files noted written since are patched into it first.
    bool putIfCurrent(const std::string& prefix, Shared listing, Mark mark) EXCLUDES(mutex_);
    bool putIfCurrent(const std::string& prefix, Listing listing, Mark mark) EXCLUDES(mutex_);

    // This drive stored `file` in the bucket (an upload that landed): its folder's listing, fresh
    // or last known, is patched in place (the file replaced or added) instead of being fetched
    // again; a folder above that does not list the folder holding it yet is forgotten. A fetch of
    // the folder under way gets the file patched in when it is stored.
    void noteWritten(const ListedFile& file) EXCLUDES(mutex_);
    // This drive made the folder `prefix` (ending in "/") in the bucket: the same for the folder
    // above, and the folder's own listing shows its marker (a new folder's is known to be empty).
    void noteFolderMade(const std::string& prefix) EXCLUDES(mutex_);
    // This drive removed `key` from the bucket: a file, or a whole folder when it ends in "/". Its
    // folder's listing, fresh or last known, is patched in place (a fetch under way gets the same
    // when stored). A folder that is left empty without a marker object is gone from the one above
    // too. A removed folder's own listings and those below it are forgotten.
    void noteRemoved(const std::string& key) EXCLUDES(mutex_);
    // Forgets the listings of `prefix` (ending in "/") and of every folder below it, fresh and last
    // known, and keeps fetches of them under way from being stored: what the bucket holds there
    // changed wholesale (a folder moved or copied in).
    void forgetUnder(const std::string& prefix) EXCLUDES(mutex_);
    // Forgets that prefix's listing.
    void invalidate(const std::string& prefix) EXCLUDES(mutex_);
    // Forgets every listing that shows `key` or a folder it implies: its own folder's and every
    // folder's above it up to the root.
    void invalidateShowing(const std::string& key) EXCLUDES(mutex_);
    // Forgets every listing.
    void invalidateAll() EXCLUDES(mutex_);

private:
    struct Entry {
        Shared listing;
        std::chrono::steady_clock::time_point expiry;
    };
    void invalidateLocked(const std::string& prefix) REQUIRES(mutex_);
    // A change this drive made to a folder: `file` written (or a folder, when its key ends in
    // "/", made), or removed.
    struct Change {
        ListedFile file;
        bool removed = false;
    };
    // Patches `entry` (a file, or a folder when its key ends in "/") into the listing of its folder
    // and makes sure the folders above list that folder.
    void noteLocked(const ListedFile& entry) REQUIRES(mutex_);
    // Records `change` for the fetches of `prefix` under way.
    void logLocked(const std::string& prefix, Change change) REQUIRES(mutex_);
    void removeLocked(const std::string& key) REQUIRES(mutex_);
    void forgetUnderLocked(const std::string& prefix) REQUIRES(mutex_);

    const std::shared_ptr<const util::Clock> clock_;
    mutable util::Mutex mutex_;
    std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
    std::uint64_t allInvalidated_ GUARDED_BY(mutex_) = 0;
    std::map<std::string, std::uint64_t> invalidated_ GUARDED_BY(mutex_);
    struct Known {
        Shared listing;
        std::uint64_t stored = 0;  // when, by storeCount_
    };
    std::map<std::string, Known> lastKnown_ GUARDED_BY(mutex_);
    // Files (and folders, by keys ending in "/") noted written or removed, by folder, for the
    // fetches under way (see Mark::written); forgotten with the folder's invalidation, and all of
    // them past kWrittenRemembered.
    static constexpr std::size_t kWrittenRemembered = 65536;
    std::map<std::string, std::vector<Change>> written_ GUARDED_BY(mutex_);
    std::size_t writtenCount_ GUARDED_BY(mutex_) = 0;
    std::uint64_t storeCount_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora::cache
