#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Error.h"
#include "core/cache/CachedFile.h"
#include "core/cache/FileCache.h"
#include "core/cache/ListingCache.h"
#include "core/drive/DriveHealth.h"
#include "core/drive/DriveTypes.h"
#include "core/drive/KeyCheck.h"
#include "core/drive/NamespaceTransfers.h"
#include "core/drive/PropertiesStore.h"
#include "core/drive/ReachProbe.h"
#include "core/drive/Reencryption.h"
#include "core/drive/SafetyNet.h"
#include "core/net/RateLimiter.h"
#include "core/r2/R2ClientSlot.h"
#include "core/upload/FailureText.h"
#include "core/upload/UploadQueue.h"
#include "core/util/Mutex.h"

namespace velmora::drive {

// The one place that decides which copy of a key is current: the write-back journal (pending
// saves), the file cache (with the bucket version each file holds), the listing cache and the
// bucket. The WebDAV handlers only translate HTTP into these operations and back.
//
// The rules:
// - A pending save is the key's current state until its upload lands.
// - A cached file is served only while it matches the bucket's version: the fresh listing of its
//   folder says so, or a conditional GET answers 304. That check waits at most
//   Options::revalidateTimeout; past it, or with the bucket unreachable, the cached copy is served
//   (offline).
// - Every change of a key advances its stamp in the file cache, so a download that started
//   before is never installed.
// - A save records the bucket version it was based on; if the bucket holds another version when
//   the upload starts, the save is stored beside it as a conflict copy and both stay.
// - A failed listing is an error, never an empty folder.
// - Nothing is written with keys the KeyCheck refused: saves wait in the journal meanwhile.
//
// Keys are clean: no leading "/", no empty, "." or ".." segments (the dispatcher sees to that).
//
// Deletes, moves and copies are carried out by NamespaceTransfers, the properties clients set by
// PropertiesStore, and what the drive reports of itself is kept by DriveHealth; this class owns
// them and answers for them to its callers.
//
// Thread-safe: called from the server's workers, several at a time, and from the upload queue's
// workers. It keeps no state of its own beyond what start() and stop() change (the owner's
// thread); the caches, the queue, the bucket client and its parts are each safe for concurrent use.
class DriveState {
public:
    struct Options {
        std::chrono::milliseconds revalidateTimeout{2000};
        // How long a listing waits for the bucket's answer when the drive has an older listing of
        // the folder to show; past it that one is shown, as when the bucket is out of reach.
        std::chrono::milliseconds listingTimeout{10000};
        // The listings' lifetimes, the WebDAV locks' time-outs, the dates of conflict copies and of
        // going offline; empty: the real clock. (The upload queue has its own, in `queue`.)
        std::shared_ptr<const util::Clock> clock;
        std::string hostName;  // in conflict copies' names; empty: this machine's
        upload::UploadQueue::Options queue;
        // Paces the uploads' bodies and hears of the reads in flight (none: full speed).
        std::shared_ptr<net::RateLimiter> uploadLimiter;
        // While offline, the bucket is asked this often whether it is back (ReachProbe); 0: never,
        // the drive then finds out with the next request that works.
        std::chrono::milliseconds reachProbe{0};
        // Days the safety net keeps what deletes remove and what saves replace (SafetyNet); 0 keeps
        // nothing and costs no request.
        int keepDeletedDays = SafetyNet::kDefaultKeepDays;
        // A save that replaces this drive's own save of less than this long ago keeps no earlier
        // version: an editor saving every few seconds does not fill the bucket.
        std::chrono::seconds ownSaveWindow{300};
        // Whether start() runs the safety net's expiry (at most once a day) on a thread of its own.
        bool tidySafetyNet = true;
    };

    // Uses `files` for the identity of `queue.identity`. The journal lives in `journalDirectory`.
    DriveState(std::shared_ptr<r2::R2ClientSlot> client, std::shared_ptr<cache::FileCache> files,
               std::filesystem::path journalDirectory, Options options);
    ~DriveState();
    DriveState(const DriveState&) = delete;
    DriveState& operator=(const DriveState&) = delete;

    // Uploads begin / stop (what is left stays journaled). start() also has the keys checked
    // against the bucket (KeyCheck), so a refusal is said before the first save. The folders' last
    // known listings, which an out-of-reach bucket is listed from, are read at the start and kept
    // at the stop.
    void start();
    void stop(std::chrono::milliseconds grace);

    bool isEncrypting() const;
    const Options& options() const { return options_; }
    const std::shared_ptr<upload::UploadQueue>& uploads() const { return uploads_; }
    // Asked before anything is written with the bucket client's keys; started with start().
    const std::shared_ptr<KeyCheck>& keyCheck() const { return keyCheck_; }
    // The WebDAV locks, kept in step with deletes and moves.
    LockTable& locks() { return transfers_->locks(); }

    // --- Listings ---
    // A folder's children, pending saves merged in. Fails when the bucket could not list it,
    // unless pending saves lie under it (then they alone are listed, offline).
    // Shared with the listing cache, not copied.
    [[nodiscard]] Result<cache::ListingCache::Shared> list(const std::string& prefix);
    // What a path names; "" is the root folder.
    [[nodiscard]] Result<Entry> stat(const std::string& path);

    // --- Reads ---
    // The file's content. `range` is passed to the bucket only for an uncached plain object; a
    // local copy is always whole. `observer` sees a whole download as it arrives (a sealed one
    // once opened), and a range of a plain object when it sets `partial`. When the file cache
    // cannot take such a download (its disk full or failing), the rest of it reaches `observer`
    // from the bucket all the same, not kept; a read that cannot go on that way (a sealed object
    // too large to open in memory, a range of one) fails before `observer` saw anything.
    [[nodiscard]] Result<ReadResult> read(const std::string& key, const std::optional<std::string>& range,
                                          const r2::DownloadObserver* observer);
    [[nodiscard]] Result<HeadResult> head(const std::string& key);
    // What this computer knows of a file without asking the bucket: a pending save, or the fresh
    // listing of its folder (which may show it missing). Nothing when the listing is not at hand.
    [[nodiscard]] std::optional<Entry> knownEntry(const std::string& path) const;
    // How the version `etag` of `key`, found in the bucket with `bucketTime`, is shown: a save of
    // this drive with the tag and time it had while pending, anything else as the bucket has it.
    [[nodiscard]] cache::ListedFile shownVersion(const std::string& key, const std::string& etag,
                                                 std::optional<std::chrono::system_clock::time_point> bucketTime) const;
    // Whether a read (GET, HEAD) or a listing (PROPFIND) of `path` can be answered from this
    // computer alone right now: a pending save, a cached file the fresh listing shows current, a
    // fresh listing. Cheap and never blocking; a hint that may be out of date a moment later.
    [[nodiscard]] bool answersLocally(const std::string& path, bool listing) const;
    // Whether this computer holds the key's content (pending or cached), without asking the bucket.
    [[nodiscard]] bool hasLocalCopy(const std::string& key) const;

    // --- Changes ---
    // A fresh path in the journal's folder where a save's content is placed before save().
    std::filesystem::path newContentPath();
    // Journals `content` (a path from newContentPath()) as the key's newest state and returns the
    // save's journal sequence. When this succeeds the save survives a crash. Fails, with nothing
    // journaled, for the root or a folder path. A modification time given to the key before
    // (kModifiedProperty) is dropped: the file's time is the save's from now on.
    // `heldBack`: the upload waits that long, or until uploadHeldBack(key), and a newer save
    // replaces it without it ever going out.
    [[nodiscard]] Result<std::uint64_t> save(const std::string& key, const std::filesystem::path& content,
                                             std::chrono::milliseconds heldBack = std::chrono::milliseconds(0));
    [[nodiscard]] Status makeFolder(const std::string& prefix);
    // An empty file, journaled like any save (a lock taken on a name not there yet). Its upload is
    // held back as save() says: a client that locks a new name mostly writes it next, and an empty
    // object would show on other devices as a file saved empty.
    [[nodiscard]] Status createEmptyFile(const std::string& key,
                                         std::chrono::milliseconds heldBack = std::chrono::milliseconds(0));
    // A save of `key` held back may be uploaded now (the lock that made it ended).
    void uploadHeldBack(const std::string& key) { uploads_->releaseHeldBack(key); }
    // Removes a file or a whole folder. kNotFound when there is nothing.
    [[nodiscard]] Status remove(const std::string& path);
    // Moves or copies a file or folder. Without `overwrite` an existing destination is
    // kPreconditionFailed. `depthZero` copies a folder without its contents. Returns whether a
    // destination was replaced.
    [[nodiscard]] Result<bool> transfer(const std::string& from, const std::string& to, bool keepSource, bool overwrite,
                                        bool depthZero);
    // Whether the bucket says the folder that would hold `path` is missing (or is a file): a fresh
    // listing or a pending save showing it, or one request of at most one key. The root, and a
    // bucket that cannot be asked, count as present.
    [[nodiscard]] bool parentMissing(const std::string& path);
    // Whether parentMissing(path) needs no bucket request. Cheap, never blocking.
    [[nodiscard]] bool parentKnown(const std::string& path) const;

    // --- Properties set by clients ---
    // The properties of a file (`folder` false) or folder; empty when it has none. Without
    // `mayList` only a listing already at hand is consulted (none: empty).
    [[nodiscard]] Result<PropertyMap> properties(const std::string& path, bool folder, bool mayList = true);
    // The properties of the entries of the folder `prefix` (the keys as in kPropertiesName's
    // object). Costs nothing beyond the listing when the folder has none.
    [[nodiscard]] Result<std::map<std::string, PropertyMap>> folderProperties(const std::string& prefix,
                                                                              bool mayList = true);
    // The same, shown at once and stored in the bucket a moment later (with the folder's other
    // changes of the moment, in one write); at the latest when the drive stops.
    void changePropertiesSoon(const std::string& path, bool folder, const PropertiesStore::Changes& changes);
    // Whether every such change is in the bucket, waiting at most `timeout` for it.
    bool waitForProperties(std::chrono::milliseconds timeout) { return properties_->waitUntilWritten(timeout); }
    // Sets (a value) and removes (nullopt) properties of an entry, all or none.
    [[nodiscard]] Status changeProperties(const std::string& path, bool folder,
                                          const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

    [[nodiscard]] DriveReport report() const;
    // The bucket could not be reached when the drive was started (`line` says why, already
    // logged): the report says offline until the bucket answers.
    void noteOffline(const std::string& line);
    // Called from the drive's threads, without locks held, when the drive goes offline or can
    // reach the bucket again.
    void setReachObserver(std::function<void()> observer);
    const SafetyNet& safetyNet() const { return *safetyNet_; }
    // Removes what the safety net kept longer than keepDeletedDays, unless that was done less than
    // a day ago by the clock (`force`: all the same), and counts what stays for report(). Nothing
    // (and no request) while it is off. Called by start()'s thread; tests call it directly.
    [[nodiscard]] Result<SafetyNet::Expiry> tidySafetyNet(bool force);
    // Shown in report() from now on (nothing: no re-encryption runs).
    void setReencryptionSource(std::function<std::optional<ReencryptionProgress>()> source);

    // --- For the re-encryption of the bucket ---
    // A save of `key` waits in the journal.
    [[nodiscard]] bool hasPendingSave(const std::string& key) const;
    // The bucket's object of `key` was rewritten from `fromEtag` to `toEtag` with the same content:
    // a cached copy of `fromEtag` stays current, and listings showing it are fetched again.
    void contentRewritten(const std::string& key, const std::string& fromEtag, const std::string& toEtag);

    // The name a conflicting save gets beside `key`: "name (conflicted copy YYYY-MM-DD HHMMSS
    // HOST).ext", shortened in its stem (never the extension) to keep the key within 1,024 bytes.
    static std::string conflictCopyName(const std::string& key, std::chrono::system_clock::time_point when,
                                        const std::string& hostName);

private:
    class Uploader;
    friend class Uploader;

    // A listing through the cache, fetched when not fresh.
    Result<cache::ListingCache::Shared> fetchListing(const r2::R2Client& client, const std::string& prefix);
    // `removed`: the keys under `prefix` whose deletes wait (UploadQueue::removalsUnder), sorted.
    void mergePending(const std::string& prefix, cache::Listing& listing, bool encrypting,
                      const std::vector<std::string>& removed) const;
    std::optional<std::string> knownVersion(const std::string& key);
    // A save replaced the content: a modification time given to the key (kModifiedProperty) no
    // longer holds.
    void dropModifiedTime(const std::string& key);
    // An upload of this drive landed as `etag`: the listings showing the key are patched, and the
    // save's time is remembered for it.
    void noteLanded(const upload::UploadJob& job, const std::string& etag, bool encrypting);
    Result<upload::Uploaded> upload(const upload::UploadJob& job, const std::atomic<bool>& cancel);
    // Carries out journaled deletes (UploadQueue::enqueueRemoval) in the bucket, many at once.
    std::vector<Status> removeStored(const std::vector<upload::RemovalJob>& jobs, const std::atomic<bool>& cancel);
    // Before a save replaces the object `job.base` names: kept as an earlier version unless this
    // drive wrote it within ownSaveWindow. An error only when the upload should wait and retry.
    Status keepReplacedVersion(const r2::R2Client& client, const upload::UploadJob& job,
                               const std::atomic<bool>& cancel);
    void noteKept(std::uint64_t objects, std::uint64_t bytes);

    // When a listing last went to a bucket out of reach (the clock's steady ticks), so that only
    // one now and then does.
    std::atomic<std::int64_t> lastOfflineListing_{0};
    const std::filesystem::path knownListingsFile_;  // one per bucket identity, beside the journal
    bool knownListingsLoaded_ = false;                // by start(), until stop() kept them; owner's thread
    std::shared_ptr<r2::R2ClientSlot> client_;
    std::shared_ptr<cache::FileCache> files_;
    cache::FileCache::Registration cacheOwner_;  // this drive's identity and pins, while it lives
    Options options_;
    DriveHealth health_;
    cache::ListingCache listings_;
    std::shared_ptr<upload::UploadQueue> uploads_;
    std::shared_ptr<KeyCheck> keyCheck_;

    std::unique_ptr<PropertiesStore> properties_;
    std::unique_ptr<ReachProbe> probe_;

    // This drive's saves that landed, by key: a listing shows the object of that ETag with the
    // time it was saved (the bucket's is when the upload ended) and the tag it had while pending,
    // so neither changes under a client when the upload lands. Cleared when full.
    struct LandedSave {
        std::string etag;
        std::chrono::system_clock::time_point savedAt;
        std::string tag;
        std::chrono::system_clock::time_point landedAt;  // by options_.clock
    };
    static constexpr std::size_t kSavedTimesRemembered = 65536;
    mutable util::Mutex savedTimesMutex_;
    std::map<std::string, LandedSave> savedTimes_ GUARDED_BY(savedTimesMutex_);
    std::unique_ptr<SafetyNet> safetyNet_;
    // What the safety net holds: the last walk's count (from its file), plus what was kept since.
    const std::filesystem::path safetyNetFile_;  // beside the known listings, one per bucket identity
    mutable util::Mutex safetyNetMutex_;
    bool safetyNetCounted_ GUARDED_BY(safetyNetMutex_) = false;
    SafetyNet::Totals safetyNetTotals_ GUARDED_BY(safetyNetMutex_);
    // The version of each key last kept as an earlier one, so a retried upload keeps it once.
    std::map<std::string, std::string> keptVersions_ GUARDED_BY(safetyNetMutex_);
    // Ends the thread that tidies the safety net, waiting for a walk under way.
    void stopTidying();
    // The expiry's thread, from start() to stop().
    std::thread tidyThread_;
    std::mutex tidyWaitMutex_;
    std::condition_variable tidyWake_;
    bool tidyStopping_ = false;  // guarded by tidyWaitMutex_
    std::unique_ptr<NamespaceTransfers> transfers_;
};

}  // namespace velmora::drive
