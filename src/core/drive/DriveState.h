#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/cache/CachedFile.h"
#include "core/cache/FileCache.h"
#include "core/cache/ListingCache.h"
#include "core/drive/KeyCheck.h"
#include "core/drive/Reencryption.h"
#include "core/net/RateLimiter.h"
#include "core/r2/R2ClientSlot.h"
#include "core/upload/FailureText.h"
#include "core/upload/UploadQueue.h"

namespace velmora::drive {

// Errors of the drive's state, coded by the HTTP status that tells a client what happened.
inline constexpr const char* kDriveErrorDomain = "VelmoraDrive";
enum DriveErrorCode : long {
    kBadPath = 400,
    kForbidden = 403,
    kNotFound = 404,
    kMethodNotAllowed = 405,  // MKCOL of something that exists
    kConflict = 409,          // the parent folder is missing
    kPreconditionFailed = 412,
    kFailed = 500,       // this computer could not do it (the disk, the journal)
    kLocked = 423,       // another move or delete of the same file or folder is under way
    kBucketError = 502,  // the bucket refused or failed the request
    kUnavailable = 503,  // the bucket could not be reached: nothing was changed
    kInsufficientStorage = 507,  // this computer's disk is full
};
Error driveError(long code, std::string description);

// User metadata naming the version an object replaced when it was sealed again with another key.
inline constexpr const char* kReencryptedFromMetadata = "reencrypted-from";
// User metadata naming the save that wrote an object (upload::UploadJob::saveTag).
inline constexpr const char* kSaveMetadata = "velmora-save";

// The hidden object of a folder that holds the properties clients set on its entries (PROPPATCH):
// JSON {entry name: {"{namespace}name": XML value}}, a file by its name, a sub-folder by its name
// and "/", the root itself by "". Never listed, read or written as a file; moved, copied and
// deleted with its folder. Sealed like content on an encrypted drive.
inline constexpr const char* kPropertiesName = ".velmora-properties";
// Whether the last segment of `path` is kPropertiesName.
bool isPropertiesKey(const std::string& path);

// The properties of one entry, by name in Clark notation ("{ns}name"), each an XML fragment.
using PropertyMap = std::map<std::string, std::string>;

// What a path names.
struct Entry {
    enum class Kind { missing, file, folder };
    Kind kind = Kind::missing;
    cache::ListedFile file;    // a file: its key, stored size, time and ETag ("" for a pending save)
    std::string folderPrefix;  // a folder: its prefix, ending in "/"
    bool local = false;        // answered from this computer (a pending save, or offline from the cache)
};

// What a read found.
struct ReadResult {
    enum class Kind {
        local,     // `file` holds the content (a pending save, a current cached copy, or a finished download)
        streamed,  // the observer was given the whole body as it arrived
        missing,
    };
    Kind kind = Kind::missing;
    std::optional<cache::CachedFile> file;
    std::string contentType;
    bool partial = false;                     // `file` is the range asked for, not the whole object
    std::optional<std::string> contentRange;  // of a partial answer
};

// A file's size and type without its content (HEAD). Whole files are typed by their names, however
// they are answered.
struct HeadResult {
    bool found = false;
    std::uint64_t size = 0;  // content bytes
    std::string contentType;
};

// The drive's own account of itself, for status lines.
struct DriveReport {
    bool offline = false;                                       // the bucket could not be reached lately
    std::chrono::system_clock::time_point offlineSince{};       // since when (while offline)
    std::vector<std::string> conflictCopies;                    // newest last
    std::map<std::string, std::size_t> waitingForOtherBuckets;  // journaled saves, by bucket name
    std::optional<std::string> lastProblem;                     // one line, the latest
    std::optional<std::string> lastError;  // the latest failure as cause and fix, until that kind of request works
    bool cacheOverLimit = false;
    // The service refused conditional writes: versions are checked just before each write instead
    // (r2::ConditionalWriteSupport::kStatusLine).
    bool writesUnchecked = false;
    std::size_t couldNotUpload = 0;    // saves the bucket refused for good, kept as local files
    std::string couldNotUploadFolder;  // where they are kept (when there are any)
    std::size_t filesWithoutKey = 0;   // files no key at hand opens (or damaged), since the drive started
    std::size_t filesNotEncrypted = 0;  // files refused because they are stored unencrypted while encryption is on
    std::optional<ReencryptionProgress> reencryption;  // while the bucket is being sealed with the current key
    // The keys open none of the bucket's sealed files: nothing is written, saves wait
    // (KeyCheck::kRefusedLine).
    bool keyRefused = false;

    friend bool operator==(const DriveReport&, const DriveReport&) = default;
};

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
// Thread-safe: called from the server's workers, several at a time, and from the upload queue's
// workers. `mutex_` guards the report; the caches, the queue and the bucket client are each safe
// for concurrent use.
class DriveState {
public:
    struct Options {
        std::chrono::milliseconds revalidateTimeout{2000};
        cache::ListingCache::Clock listingClock;  // empty: the steady clock
        std::string hostName;                     // in conflict copies' names; empty: this machine's
        std::function<std::chrono::system_clock::time_point()> wallClock;  // conflict copies' dates
        upload::UploadQueue::Options queue;
        // Paces the uploads' bodies and hears of the reads in flight (none: full speed).
        std::shared_ptr<net::RateLimiter> uploadLimiter;
        // The time-outs of WebDAV locks; empty: the steady clock.
        std::function<std::chrono::steady_clock::time_point()> lockClock;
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
    // journaled, for the root or a folder path.
    [[nodiscard]] Result<std::uint64_t> save(const std::string& key, const std::filesystem::path& content);
    [[nodiscard]] Status makeFolder(const std::string& prefix);
    // An empty file, journaled like any save (a lock taken on a name not there yet).
    [[nodiscard]] Status createEmptyFile(const std::string& key);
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
    // Sets (a value) and removes (nullopt) properties of an entry, all or none.
    [[nodiscard]] Status changeProperties(const std::string& path, bool folder,
                                          const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

    [[nodiscard]] DriveReport report() const;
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
    void mergePending(const std::string& prefix, cache::Listing& listing, bool encrypting) const;
    std::optional<std::string> knownVersion(const std::string& key);
    Result<upload::Uploaded> upload(const upload::UploadJob& job, const std::atomic<bool>& cancel);

    // A read refused for want of a key (or for content in the clear while encryption is on):
    // counted and logged once per key, and answered kForbidden. Nothing for other errors.
    std::optional<Error> keyProblem(const Error& error, const std::string& key);
    // The file cache's disk refused a download (`error`, a POSIX error), and the read went on from
    // the bucket without it (served) or could not (a sealed object too large to open in memory, a
    // range of one, or an answer of no known length). Shown as the last problem and logged as a
    // warning, once per kind until a download is kept again. Returns the line.
    enum class CacheTrouble { served, sealedTooLarge, sealedPart, unserved };
    std::string noteCacheTrouble(const Error& error, CacheTrouble trouble);
    // The same, for a read that cannot go on: the error its client hears (kInsufficientStorage
    // for a full disk, with the line).
    Error cacheRefused(const Error& error, CacheTrouble trouble);
    // An error of a file on this computer's disk (the download's), not of the bucket.
    static bool isLocalFileError(const Error& error);
    // A download was kept: cache trouble shown or logged before is over.
    void noteCacheWorks();
    // Bucket outcomes feed the offline state and the last problem.
    void noteReachable(bool upload = false);
    void noteFailure(const Error& error, const std::string& what);
    void noteConflict(const std::string& copy);
    static bool isUnreachable(const Error& error);

    // Both change nothing (every pending save kept) when the bucket fails them.
    Status removeFolder(const r2::R2Client& client, const std::string& prefix);
    Status removeFile(const r2::R2Client& client, const std::string& key);
    // A failed namespace change as the client hears it: kUnavailable when the bucket could not be
    // reached ("nothing was <done>"), otherwise kBucketError.
    Error changeFailed(const Error& error, const std::string& what, const std::string& done);

    // A file or folder being moved or deleted, from claimPath() to the claim's end.
    class PathClaim {
    public:
        PathClaim(DriveState* state, std::string path) : state_(state), path_(std::move(path)) {}
        PathClaim(PathClaim&& other) noexcept : state_(std::exchange(other.state_, nullptr)), path_(std::move(other.path_)) {}
        PathClaim(const PathClaim&) = delete;
        PathClaim& operator=(const PathClaim&) = delete;
        PathClaim& operator=(PathClaim&&) = delete;
        ~PathClaim();

    private:
        DriveState* state_;
        std::string path_;
    };
    // kLocked while a claimed path lies inside `path`, or `path` inside it.
    Result<PathClaim> claimPath(const std::string& path);
    // `destinationBase` is what the bucket holds at `to` ("" for nothing), for a pending save that
    // follows the file there.
    Status transferFile(const r2::R2Client& client, const std::string& from, const std::string& to, bool keepSource,
                        const std::optional<std::string>& destinationBase);
    Status transferFolder(const r2::R2Client& client, const std::string& from, const std::string& to, bool keepSource,
                          bool markerOnly);
    // `version`, when given, receives what the bucket holds for a file: its ETag, "" for nothing,
    // or for a pending save what that save replaces (nullopt: not known).
    Result<Entry::Kind> kindOf(const r2::R2Client& client, const std::string& path, std::string& folderPrefix,
                               std::optional<std::string>* version = nullptr);

    using FolderProperties = std::map<std::string, PropertyMap>;
    // `version` receives the ETag of the properties object read ("" when there is none).
    Result<FolderProperties> readProperties(const r2::R2Client& client, const std::string& prefix, bool mayList = true,
                                            std::string* version = nullptr);
    // Stores `all` only over `readVersion` (or where there is no object, when ""); another
    // device's write in between is kPreconditionFailed.
    Status writeProperties(const r2::R2Client& client, const std::string& prefix, const FolderProperties& all,
                           const std::string& readVersion);
    // Reads the folder's properties, applies `change` (false: nothing to store) and stores them,
    // reading again when another device stored them in between.
    Status updateProperties(const r2::R2Client& client, const std::string& prefix,
                            const std::function<bool(FolderProperties&)>& change);
    // The properties of `from` follow it to `to` (kept at `from` too when `keepSource`); `to`
    // loses its own. Only logged when that fails: the move or copy itself is done.
    void propertiesFollow(const r2::R2Client& client, const std::string& from, const std::string& to, bool folder,
                          bool keepSource);
    void propertiesDropped(const r2::R2Client& client, const std::string& path, bool folder);

    void loadKnownListings();
    void saveKnownListings();

    const std::filesystem::path knownListingsFile_;  // one per bucket identity, beside the journal
    bool knownListingsLoaded_ = false;                // by start(), until stop() kept them; owner's thread
    std::shared_ptr<r2::R2ClientSlot> client_;
    std::shared_ptr<cache::FileCache> files_;
    cache::FileCache::Registration cacheOwner_;  // this drive's identity and pins, while it lives
    Options options_;
    cache::ListingCache listings_;
    std::shared_ptr<upload::UploadQueue> uploads_;
    std::shared_ptr<KeyCheck> keyCheck_;

    mutable std::mutex mutex_;
    DriveReport report_;
    bool offlineLogged_ = false;
    bool lastErrorFromUpload_ = false;  // guarded by mutex_
    upload::FailureLog failureLog_;
    std::set<std::string> unopenedKeys_;       // guarded by mutex_; each logged once
    std::set<std::string> unencryptedKeys_;    // guarded by mutex_; each logged once
    std::set<std::string> cacheTroubleLogged_;  // guarded by mutex_; the lines of noteCacheTrouble logged
    std::function<std::optional<ReencryptionProgress>()> reencryptionSource_;  // guarded by mutex_
    // Parsed properties objects by folder prefix, with the ETag they were read at; guarded by mutex_.
    std::map<std::string, std::pair<std::string, FolderProperties>> propertiesRead_;
    std::mutex propertiesWrite_;  // one read-change-write of a properties object at a time
    std::multiset<std::string> busyPaths_;  // guarded by mutex_; see claimPath()
};

}  // namespace velmora::drive
