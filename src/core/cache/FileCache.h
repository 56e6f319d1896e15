#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/Error.h"
#include "core/cache/CachedFile.h"
#include "core/util/FileIO.h"
#include "core/util/Mutex.h"

namespace velmora::cache {

// Which version of its key a cached file holds.
struct ContentVersion {
    std::string etag;             // the bucket's ETag, without quotes; empty while it is not known
    std::uint64_t localSave = 0;  // the journal sequence of the local save it came from; 0 for a download

    friend bool operator==(const ContentVersion&, const ContentVersion&) = default;
};

// File contents kept on disk so that opened files need not come from the bucket again, in
// plaintext (the folder is private to the user: mode 700, files mode 600).
//
// Layout. The root folder holds one sub-folder per bucket identity (endpoint + bucket), so files
// of one bucket are never served for another. In it, each key has one file named by a reversible
// escaping of the key (lower-case ASCII letters, digits, "-", "_" and "." except first stand for
// themselves, every other byte is "%XX"), or "~" + SHA-256 of the key when that would pass 255
// bytes, and beside it a record named file + "~meta" with the key, the version, and the size and
// modification time the file had when it was stored. A file whose record is missing or no longer
// matches (changed on disk, or a crash between the two) is dropped. Names beginning with "." are
// files in progress.
//
// Versions. Every change of a key (a save, a delete, a move in or out, a switch of bucket)
// advances a change stamp. A download takes stamp() before it starts and is installed only if
// nothing changed its key since, so a slow download never brings back bytes that a newer state
// replaced.
//
// Size. The cache keeps below its limit by evicting the least recently used files that are
// neither pinned (a pending save) nor open; a download larger than the whole limit is not kept.
//
// Owners. Each drive registers its bucket identity and its pin predicate (registerOwner) and
// holds the token while it runs. The newest registration's identity is the one served; while an
// older one is still registered (a drive being replaced: the new one is made before the old one
// goes), the files its predicate pins stay, in its own identity's folder, until its token goes.
//
// Thread-safe. `mutex_` guards every member below it (clang checks it); file contents are read and written without
// it, and only ever replaced by a rename. Pin predicates are called without the lock. Every file
// operation goes through the FileSystem given at construction.
class FileCache {
public:
    using PinPredicate = std::function<bool(const std::string& key)>;
    using Stamp = std::uint64_t;

    // `root` is created (mode 700) when missing; files of the older flat layout directly in it
    // are removed. `limit` in bytes, 0 for automatic: 10 % of the file system that holds `root`,
    // at most 10 GB.
    // `files`: where the cache's files are read and written; empty: the real file system.
    explicit FileCache(std::filesystem::path root, std::uint64_t limit = 0, fileio::FileSystem* files = nullptr);
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    // Serves and stores the files of this bucket identity from now on; stamps taken before are
    // stale. Until the first call (or registration) the identity is "".
    void useIdentity(const std::string& identity);

    // --- Owners ---
    // One owner's registration; destroying (or assigning over) it ends exactly that registration.
    // The cache must outlive it.
    class Registration {
    public:
        Registration() = default;
        ~Registration();
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        friend class FileCache;
        Registration(FileCache* cache, std::uint64_t id) : cache_(cache), id_(id) {}
        FileCache* cache_ = nullptr;
        std::uint64_t id_ = 0;
    };
    // Serves `identity` from now on (as useIdentity), and keeps the files of the keys `isPinned`
    // names in that identity's folder, whatever the limit or clearAll say, until the token goes.
    // When the registration served ends while others remain, the newest of them is served; when
    // none remain, the identity stays.
    [[nodiscard]] Registration registerOwner(const std::string& identity, PinPredicate isPinned);
    std::filesystem::path directory() const;

    void setLimit(std::uint64_t limit);
    // The limit in force, in bytes (the automatic one worked out).
    std::uint64_t limit() const;
    static std::uint64_t automaticLimit(const std::filesystem::path& folder);

    // --- Change stamps ---
    [[nodiscard]] Stamp stamp() const;
    // The key changed: its cached file goes, and downloads started before are not installed.
    void keyChanged(const std::string& key);
    // The same for every key under the folder prefix ("a/b/").
    void prefixChanged(const std::string& prefix);

    // --- Reading ---
    struct Opened {
        CachedFile file;
        ContentVersion version;
    };
    // The key's cached file, if it still is what was stored. Counts as a use for eviction.
    [[nodiscard]] std::optional<Opened> open(const std::string& key);
    [[nodiscard]] std::optional<ContentVersion> version(const std::string& key) const;

    // --- Writing ---
    // A new empty file inside the identity's folder for a download in progress; commit or discard it.
    [[nodiscard]] Result<std::filesystem::path> createStagingFile();
    void discardStaged(const std::filesystem::path& staged);
    // Installs a finished download as the key's file if nothing changed the key since `since` and
    // it fits within the limit; otherwise it is discarded. True when installed. Either way the
    // staged path is gone afterwards (an open descriptor of it stays readable).
    bool commitDownload(const std::string& key, const std::filesystem::path& staged, ContentVersion version,
                        Stamp since);
    // A download whose bytes went to a client before it was made durable and installed: from its
    // last byte handed out until this is destroyed (after commitDownload or discardStaged), open()
    // of the key waits for it, at most kCommitWait, so a client that asks again at once gets the
    // installed file rather than another download, and never a file half-written.
    class PendingCommit {
    public:
        PendingCommit(FileCache& cache, std::string key);
        ~PendingCommit();
        PendingCommit(const PendingCommit&) = delete;
        PendingCommit& operator=(const PendingCommit&) = delete;

    private:
        FileCache& cache_;
        std::string key_;
    };
    static constexpr std::chrono::seconds kCommitWait{60};
    // For tests: `committing` runs in commitDownload before it installs, `waiting` in open() when
    // it is about to wait for a pending commit; either may block (the cache's lock is not held).
    struct CommitHooks {
        std::function<void(const std::string& key)> committing;
        std::function<void(const std::string& key)> waiting;
    };
    void setCommitHooks(CommitHooks hooks);
    // Installs the content of a local save (a hard link of the journaled file, or a copy) as the
    // key's newest state, the key's stamp advancing, unless a newer save was adopted already or
    // the key was deleted, moved or switched away since `since` (taken before the save was
    // journaled). On failure the key has no cached file of this save.
    [[nodiscard]] Status adoptSave(const std::string& key, const std::filesystem::path& source, std::uint64_t localSave,
                                   Stamp since);
    // The local save `localSave` of `key` reached the bucket as `etag`: if the cached file still
    // holds that save, it now holds that version.
    void saveUploaded(const std::string& key, std::uint64_t localSave, const std::string& etag);
    // The bucket's object of `key` was rewritten from version `fromEtag` to `toEtag` with the same
    // content (sealed again with another key): a cached file of `fromEtag` now holds `toEtag`.
    void contentRewritten(const std::string& key, const std::string& fromEtag, const std::string& toEtag);
    // The local save `localSave` of `key` is not the key's content (it was overtaken, or stored
    // elsewhere): if the cached file holds it, the file goes.
    void forgetSave(const std::string& key, std::uint64_t localSave);
    // A move in the bucket: the cached file of `from` (if any) becomes `to`'s. Both keys change.
    void move(const std::string& from, const std::string& to);

    // --- The whole cache ---
    // Bytes of every identity's files.
    [[nodiscard]] std::uint64_t totalBytes() const;
    // True when eviction could not get below the limit (everything left is pinned or open).
    [[nodiscard]] bool overLimit() const;
    // Removes every identity's files except pinned ones and files in progress.
    void clearAll();

    // --- Naming ---
    [[nodiscard]] static std::string fileNameForKey(std::string_view key);
    [[nodiscard]] static std::optional<std::string> keyForFileName(std::string_view name);
    [[nodiscard]] static std::string folderNameForIdentity(std::string_view identity);

private:
    struct Item {
        std::string key;
        std::uint64_t size = 0;
        std::int64_t modifiedNs = 0;
        ContentVersion version;
        std::uint64_t lastUse = 0;
        std::weak_ptr<void> reader;  // alive while a CachedFile of this item is open
    };

    void scanLocked() REQUIRES(mutex_);
    // Whether nothing changed the key since `since`; with `savesCount` false, adoptions of local
    // saves do not count as changes.
    bool isCurrentLocked(const std::string& key, Stamp since, bool savesCount = true) const REQUIRES(mutex_);
    Stamp advanceLocked() REQUIRES(mutex_);
    void dropLocked(const std::string& name) REQUIRES(mutex_);
    Status installLocked(const std::string& key, const std::filesystem::path& source, ContentVersion version) REQUIRES(mutex_);
    Status writeRecordLocked(const std::string& name, const Item& item) REQUIRES(mutex_);
    void evict();
    void unregister(std::uint64_t id);
    // The pin predicates of the owners registered with the identity whose folder is `folder`.
    std::vector<PinPredicate> pinsLocked(const std::filesystem::path& folder) const REQUIRES(mutex_);
    // Removes the other identities' folders, all but the pinned files of owners still registered.
    void trimForeign();
    std::uint64_t folderBytes(const std::filesystem::path& folder) const;

    const std::filesystem::path root_;
    fileio::FileSystem& files_;

    mutable util::Mutex mutex_;
    std::string identity_ GUARDED_BY(mutex_);
    std::filesystem::path directory_ GUARDED_BY(mutex_);
    std::uint64_t configuredLimit_ GUARDED_BY(mutex_) = 0;
    std::uint64_t effectiveLimit_ GUARDED_BY(mutex_) = 0;
    std::map<std::string, Item> items_ GUARDED_BY(mutex_);  // by file name
    std::uint64_t usedBytes_ GUARDED_BY(mutex_) = 0;        // of items_
    std::uint64_t foreignBytes_ GUARDED_BY(mutex_) = 0;     // other identities' folders
    std::uint64_t useCounter_ GUARDED_BY(mutex_) = 0;
    Stamp counter_ GUARDED_BY(mutex_) = 0;
    Stamp identityChanged_ GUARDED_BY(mutex_) = 0;
    std::unordered_map<std::string, Stamp> keyChanged_ GUARDED_BY(mutex_);       // every change
    std::unordered_map<std::string, Stamp> keyRemovedOrMoved_ GUARDED_BY(mutex_);  // changes other than adopted saves
    std::map<std::string, Stamp> prefixChanged_ GUARDED_BY(mutex_);
    std::unordered_map<std::string, std::uint64_t> newestSave_ GUARDED_BY(mutex_);  // the newest local save adopted, per key
    std::unordered_map<std::string, int> pendingCommits_ GUARDED_BY(mutex_);  // open PendingCommits, per key
    std::condition_variable commitEnded_;                   // a pending commit ended
    CommitHooks hooks_ GUARDED_BY(mutex_);
    bool overLimit_ GUARDED_BY(mutex_) = false;
    bool overLimitLogged_ GUARDED_BY(mutex_) = false;
    struct Owner {
        std::string identity;
        std::filesystem::path folder;
        PinPredicate isPinned;
    };
    std::map<std::uint64_t, Owner> owners_ GUARDED_BY(mutex_);  // by registration, oldest first
    std::uint64_t lastRegistration_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora::cache
