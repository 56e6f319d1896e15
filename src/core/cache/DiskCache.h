#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"
#include "core/cache/CachedFile.h"
#include "core/r2/S3ObjectItem.h"

namespace velmora::cache {

// Local copies kept so that the file manager's frequent requests need not all go to the bucket:
// one-level bucket listings in memory for 10 seconds, and whole file contents on disk without
// time limit (no size limit, no eviction). File contents are cached as served, that is in
// plaintext even when the bucket is encrypted, so the folder is private to the user (mode 700,
// files mode 600).
//
// Cache files. Each object key has one file directly in the cache folder, named by a reversible
// escaping of the key: lower-case ASCII letters, digits, "-", "_" and "." (except as the first
// character) stand for themselves, every other byte becomes "%XX" (upper-case hexadecimal), so
// "a/b" -> "a%2Fb" and "a_b" -> "a_b" never share a file, also on case-insensitive file systems.
// A key whose escaped name would pass 255 bytes is stored as "~" + SHA-256 of the key (hex), with
// the key itself in a companion file of that name + ".key". Names beginning with "." are
// temporary files of saves and staged downloads in progress.
//
// Failures never disturb the caller's answer: reads that fail give an absent value; operations
// that change the cache return a Status the caller may ignore (the cache then simply holds no
// copy) or act on (a removal that failed leaves stale bytes behind).
//
// Threads: safe for concurrent use from any thread (the server's workers and the settings window).
// `mutex_` guards the listing store, the pin predicate and the short naming steps (rename, unlink,
// key companion files), so that a key's file and its companion change together. Reading and
// writing file contents, copying and folder scans run without it. Contents are only ever replaced
// by a rename, so a reader sees the old bytes or the new ones, never a mixture; of two saves of
// one key the later rename wins.
class DiskCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Whether the cached file of a key must survive clearAllCache() (for example because its
    // upload is still pending). Called without the cache's lock held.
    using PinPredicate = std::function<bool(const std::string& key)>;

    static constexpr std::chrono::seconds kListingLifetime{10};

    struct Listing {
        std::vector<r2::S3ObjectItem> items;
        std::vector<std::string> folders;  // sub-folder prefixes, each ending in "/"
    };

    // The per-user cache folder (velmora::paths::cacheDirectory()) and the steady clock.
    DiskCache();
    // Another folder and clock (tests). The folder and missing parents are created, mode 700;
    // temporary files left behind by an earlier run are removed. Errors are ignored here: the
    // cache then holds nothing.
    explicit DiskCache(std::filesystem::path directory, Clock clock = {});

    DiskCache(const DiskCache&) = delete;
    DiskCache& operator=(const DiskCache&) = delete;

    // Fixed at construction.
    const std::filesystem::path& cacheDirectory() const { return directory_; }

    // --- Listings, keyed by the prefix text exactly as given ("docs/" and "/docs/" differ) ---

    // The stored lists while younger than 10 seconds, else absent (an expired entry stays until
    // replaced or invalidated, but is never returned).
    [[nodiscard]] std::optional<Listing> getCachedListing(const std::string& prefix) const;
    // Stores the lists under `prefix` for 10 seconds from now, replacing any entry of that prefix.
    void setCachedListing(const std::string& prefix, std::vector<r2::S3ObjectItem> items,
                          std::vector<std::string> folders);
    // Removes exactly that prefix's entry (no related prefix is touched), or every entry when absent.
    void invalidateListing(const std::optional<std::string>& prefix = std::nullopt);
    // Removes the listings that show `key` or a folder implied by it: its own folder's and every
    // folder's above it up to the root.
    void invalidateListingsShowing(const std::string& key);

    // Marks the invalidations that touched a prefix so far. A listing fetched from the bucket while
    // one happened may already be stale: it is stored only if the mark taken before the fetch is
    // still current.
    struct ListingMark {
        std::uint64_t all = 0;
        std::uint64_t prefix = 0;
        bool operator==(const ListingMark&) const = default;
    };
    [[nodiscard]] ListingMark listingMark(const std::string& prefix) const;
    bool setCachedListingIfCurrent(const std::string& prefix, std::vector<r2::S3ObjectItem> items,
                                   std::vector<std::string> folders, ListingMark mark);

    // --- File contents ---
    // The empty key (the bucket root) never has a file: reads give absent, writes an error.

    // The whole cached file; empty bytes for an empty file, absent when there is no readable file.
    // For small files and tests; handlers stream with openCachedFile().
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> getCachedFile(const std::string& key) const;
    [[nodiscard]] std::optional<std::uint64_t> cachedFileSize(const std::string& key) const;
    // The location of the key's cached file when one exists (it may vanish at any moment;
    // prefer openCachedFile() to read).
    [[nodiscard]] std::optional<std::filesystem::path> cachedFilePath(const std::string& key) const;
    // The key's cached file opened for reading, with its size.
    [[nodiscard]] std::optional<CachedFile> openCachedFile(const std::string& key) const;

    // Writes `bytes` as the key's cached file (to a temporary file, then renamed into place).
    [[nodiscard]] Status saveCachedFile(const std::string& key, std::span<const std::uint8_t> bytes);
    // Moves the file `source` (for example a spooled request body) into place as the key's cached
    // file, replacing any earlier one: a rename when on the same file system, else a copy to a
    // temporary file in the cache folder that is then renamed, and `source` is removed. On failure
    // `source` is left where it was.
    [[nodiscard]] Status adoptFile(const std::string& key, const std::filesystem::path& source);

    // A new empty file (mode 600) inside the cache folder for a download in progress. Write it,
    // then commitStaged() it once complete (and verified), or discardStaged() it. Staged files are
    // never served and are left alone by clearAllCache().
    [[nodiscard]] Result<std::filesystem::path> createStagingFile();
    // Renames a staged file into place as the key's cached file, replacing any earlier one. On
    // failure the staged file is removed.
    [[nodiscard]] Status commitStaged(const std::string& key, const std::filesystem::path& stagedPath);
    void discardStaged(const std::filesystem::path& stagedPath);

    // Removes the key's cached file. A missing file is success.
    [[nodiscard]] Status removeCachedFile(const std::string& key);
    // Moves the cached file of `from` to `to`. When `from` has none, `to`'s cached file is removed
    // instead, so `to` is never answered from bytes it held before the move.
    [[nodiscard]] Status moveCachedFile(const std::string& from, const std::string& to);
    // Removes the cached file of every key that begins with `prefix` (for a folder's DELETE or
    // MOVE, with the folder prefix "a/b/"). Pins are not consulted. Fails when any removal failed.
    [[nodiscard]] Status removeCachedFilesWithPrefix(const std::string& prefix);

    // Size of the files directly in the cache folder: "0 B" .. "1023 B", then "%.1f KB",
    // "%.1f MB" and from 2^30 bytes "%.2f GB", always with "." as decimal separator; "0 KB" when
    // the folder cannot be read.
    [[nodiscard]] std::string currentCacheSizeFormatted() const;
    // Drops every listing and removes every entry in the cache folder (sub-folders with their
    // contents) except pinned files and staged downloads in progress. Failures are skipped over.
    void clearAllCache();
    // Replaces the pin predicate; an empty function pins nothing.
    void setPinPredicate(PinPredicate isPinned);

    // --- Naming, exposed for tests and diagnostics ---

    // The cache file name of a key ("" for the empty key).
    [[nodiscard]] static std::string fileNameForKey(std::string_view key);
    // The key of an escaped cache file name; absent for digest names, temporary files and
    // names this cache does not produce.
    [[nodiscard]] static std::optional<std::string> keyForFileName(std::string_view name);
    [[nodiscard]] static std::string formatSize(std::int64_t bytes);

private:
    struct ListingEntry {
        Listing listing;
        std::chrono::steady_clock::time_point expiry;
    };

    std::chrono::steady_clock::time_point now() const;
    void ensureDirectory() const;
    // The key of a cache folder entry, reading the companion file of a digest name.
    std::optional<std::string> keyOfEntry(const std::string& name) const;
    // Renames `source` into place as `key`'s file (writing the companion first). Caller holds mutex_.
    Status installLocked(const std::string& key, const std::string& name, const std::filesystem::path& source);
    Status removeLocked(const std::string& name);

    const std::filesystem::path directory_;
    const Clock clock_;

    mutable std::mutex mutex_;
    std::map<std::string, ListingEntry> listings_;  // guarded by mutex_
    std::uint64_t allListingsInvalidated_ = 0;      // guarded by mutex_
    std::map<std::string, std::uint64_t> listingInvalidated_;  // per prefix, guarded by mutex_
    PinPredicate isPinned_;                         // guarded by mutex_
};

}  // namespace velmora::cache
