#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Error.h"
#include "core/upload/FailureText.h"
#include "core/util/Clock.h"
#include "core/util/FileIO.h"
#include "core/util/Mutex.h"

namespace velmora::upload {

// One save to put into the bucket.
struct UploadJob {
    std::string key;
    std::filesystem::path file;
    std::string contentType;
    // The bucket's version of the key that this drive knew when the save arrived: absent when it
    // knew nothing, "" when it knew of no object, else the ETag. Another version in the bucket
    // when the upload starts means another device saved meanwhile.
    std::optional<std::string> base;
    std::uint64_t sequence = 0;  // the save's journal sequence
    // Names this save wherever it lands: "<writer>/<save>", the queue's writerId() and a random
    // number kept in the save's record. Stored with the object, it tells a retry whose first
    // attempt landed (its answer lost) from another device's change, and this drive's own earlier
    // versions of a key from anyone else's.
    std::string saveTag;
    // Hears the bytes of the upload's bodies as they are sent (see net::BodyPacing::progress).
    std::function<void(std::int64_t bytes)> progress;
};

// A delete to carry out in the bucket: acknowledged once journaled, like a save.
struct RemovalJob {
    std::string key;
    // The bucket's version of the key that the delete was asked of (nullopt: not known). Another
    // version there when it is carried out is another device's change, and stays.
    std::optional<std::string> base;
    std::string place;  // where the safety net keeps what goes (SafetyNet::newPlace); "": nothing kept
    std::uint64_t sequence = 0;
    std::string writer;  // the queue's writerId(): an object this drive wrote is never another's change
};

// What became of an upload that succeeded.
struct Uploaded {
    std::string etag;           // the stored object's ETag, without quotes (empty when unknown)
    bool conflictCopy = false;  // stored beside the key as a conflict copy, not under the key
};

// Puts one local file into the bucket under a key. `cancel` turns true when the upload is no
// longer wanted (a newer save of the key, a delete, or the drive stopping); an implementation may
// give up early then. Called from the queue's worker threads, several at a time.
class ObjectUploader {
public:
    virtual ~ObjectUploader() = default;
    [[nodiscard]] virtual Result<Uploaded> uploadFile(const UploadJob& job, const std::atomic<bool>& cancel) = 0;
    // Whether an error of uploadFile() is the bucket refusing that object for good (its name or
    // size), so that retrying cannot help.
    virtual bool isPermanentRefusal(const Error&) const { return false; }
    // How long the bucket asked this upload to wait before it is sent again (a service slowing
    // writes down); nothing: the queue's own back-off.
    virtual std::optional<std::chrono::milliseconds> retryDelay(const Error&) const { return std::nullopt; }
    // Whether the uploader has told the person of this error itself (its own log line and status):
    // the queue then retries it without a log line of its own.
    virtual bool isReported(const Error&) const { return false; }
    // Whether an error of uploadFile() shows that nothing of that upload reached the bucket (no
    // connection to it could be made), so a hold need not count the save as possibly landed.
    virtual bool neverReachedBucket(const Error&) const { return false; }
    // Carries out deletes, many at once; one result per job, in their order. A job succeeds when
    // its object went, was not there, or was changed by another device since the delete (then that
    // version stays). An uploader without deletes fails them all.
    virtual std::vector<Status> removeObjects(const std::vector<RemovalJob>& jobs, const std::atomic<bool>& cancel);
};

// A save the bucket refused for good, kept as a local file.
struct RefusedUpload {
    std::string key;
    std::filesystem::path keptAt;  // the content, in the "could not upload" folder
    std::string reason;            // one line
};

// A save waiting for (or in) its upload.
struct PendingUpload {
    std::string key;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point savedAt;
    std::filesystem::path dataFile;  // the content, inside the journal folder
    std::uint64_t sequence = 0;
    bool uploading = false;       // this save's upload is in flight
    std::uint64_t bytesSent = 0;  // by that upload so far (at most `size`)
    std::optional<std::string> base;  // what the save replaces in the bucket (see UploadJob::base)
};

// The write-back journal: every acknowledged save is recorded on disk (content and a record of
// its key and content type) before the client hears "201 Created", and stays recorded until the
// bucket has it. Uploads are retried with exponential back-off for as long as the queue runs, and
// pending saves are replayed when the next queue starts on the same folder.
//
// Per key, the newest save wins: an older pending upload of the key is dropped, and one already
// in flight is asked to stop; the newer one never starts before the older one has ended, so an
// older save can never reach the bucket after a newer one.
//
// Thread-safe. Uploads run on the queue's own workers and no lock is held while one runs.
class UploadQueue {
public:
    struct Options {
        // Uploads at once. Small saves are mostly a round trip each, so many go together; of those
        // of `largeSize` bytes or more, which are mostly bandwidth and memory, at most
        // `largeWorkers` run at once.
        // How long a new save waits before its upload starts: an editor that writes a temporary
        // file and renames it over the original, or a program that saves the same file again at
        // once, has then cost nothing but the one upload of what it ended with. A key saved over
        // and over still uploads this long after the first of those saves.
        std::chrono::milliseconds settle{250};
        std::size_t workers = 16;
        std::size_t largeWorkers = 4;
        std::uint64_t largeSize = 1u << 20;
        // How long a delete waits before it is carried out, and how many go in one request: the
        // deletes of a folder's files, one by one, go together, and a delete of the folder that
        // follows soon takes them along.
        std::chrono::milliseconds removalSettle{1000};
        std::size_t removalBatch = 1000;
        std::chrono::milliseconds initialBackoff{1000};
        std::chrono::milliseconds maxBackoff{60000};
        // The bucket this queue uploads to (endpoint + bucket) and its name for people. Saves
        // journaled for another bucket stay in the journal, untouched, until a queue of theirs runs.
        std::string identity;
        std::string identityName;
        // Where the journal's writes and flushes go; empty: the real file system.
        fileio::FileSystem* fileSystem = nullptr;
        // What the back-off is timed on and saves are dated by; empty: the real clock. The workers
        // waiting out a back-off read it again after util::Clock::realTimeUntil().
        std::shared_ptr<const util::Clock> clock;
    };

    // Loads what an earlier run left in `journalDirectory` (created, mode 700). Uploads begin
    // with start().
    UploadQueue(std::shared_ptr<ObjectUploader> uploader, std::filesystem::path journalDirectory, Options options);
    UploadQueue(std::shared_ptr<ObjectUploader> uploader, std::filesystem::path journalDirectory)
        : UploadQueue(std::move(uploader), std::move(journalDirectory), Options{}) {}
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    void start() EXCLUDES(mutex_);
    // This drive's writer: random, made once and kept beside the journal folder, so every
    // save of this drive names it (UploadJob::saveTag) across restarts.
    const std::string& writerId() const { return writerId_; }
    // Stops taking new work and waits up to `grace` for uploads in flight; what is left stays
    // journaled for the next start. Idempotent.
    void stop(std::chrono::milliseconds grace) EXCLUDES(mutex_);

    // A fresh file path inside the journal folder, on the same file system, where a caller can
    // place content (by rename) before calling enqueue with it.
    std::filesystem::path newDataPath() EXCLUDES(mutex_);
    // A caller reads what a save is based on (a cached version, a listing) before it journals the
    // save; an earlier save of the key that lands in between makes that reading stale, and the
    // new save would take this computer's own write for another device's. A watch taken before the
    // reading and handed to enqueue() lets the queue put the landed version in its place.
    class BaseWatch {
    public:
        ~BaseWatch();
        BaseWatch(const BaseWatch&) = delete;
        BaseWatch& operator=(const BaseWatch&) = delete;

    private:
        friend class UploadQueue;
        explicit BaseWatch(UploadQueue& queue);
        UploadQueue& queue_;
        std::uint64_t landings_ = 0;  // landings counted when the watch was taken
    };
    [[nodiscard]] BaseWatch watchBase() EXCLUDES(mutex_);
    // Records a save of `dataFile` (which must be a path given by newDataPath()) under `key`, with
    // the bucket version it was based on (see UploadJob::base) as read after `watch` was taken.
    // When this returns success the save survives a crash; the result is its journal sequence.
    // Supersedes older saves of the key.
    // A save `heldBack` for a while is not uploaded before then, unless releaseHeldBack() lets it
    // go sooner; a newer save of the key replaces it as any waiting save (so what a client creates
    // empty and then writes is uploaded once, with its content).
    [[nodiscard]] Result<std::uint64_t> enqueue(const std::string& key, const std::filesystem::path& dataFile,
                                                const std::string& contentType,
                                                std::optional<std::string> base = std::nullopt,
                                                const BaseWatch* watch = nullptr,
                                                std::chrono::milliseconds heldBack = std::chrono::milliseconds(0))
        EXCLUDES(mutex_);
    // Records a delete of `key` in the bucket (see RemovalJob) and supersedes its older saves; when
    // this returns success the delete survives a crash. The key then reads as gone: pendingFor()
    // and pending() leave it out, removalFor() names it. A save of the key afterwards supersedes
    // the delete and replaces the version it would have deleted.
    [[nodiscard]] Result<std::uint64_t> enqueueRemoval(const std::string& key, std::optional<std::string> base,
                                                       const std::string& place) EXCLUDES(mutex_);
    struct PendingRemoval {
        std::string key;
        std::optional<std::string> base;
    };
    std::optional<PendingRemoval> removalFor(const std::string& key) const EXCLUDES(mutex_);
    // The keys under `prefix` whose delete waits or is under way.
    std::vector<std::string> removalsUnder(const std::string& prefix) const EXCLUDES(mutex_);
    // Carries out at once the deletes of `keyOrPrefix` (a key, or every key under a prefix ending
    // in '/') and waits up to `timeout` for them; kUnavailable (503) when one is still waiting then
    // or its attempt failed.
    [[nodiscard]] Status carryOutRemovals(const std::string& keyOrPrefix, std::chrono::milliseconds timeout)
        EXCLUDES(mutex_);
    // The waiting save of `key`, if it was held back, may be uploaded now.
    void releaseHeldBack(const std::string& key) EXCLUDES(mutex_);
    // The bucket can be reached again: saves waiting out the back-off of failed attempts go now
    // (their count of attempts stays). Saves held back wait on.
    void retryNow() EXCLUDES(mutex_);

    // Keeps the saves of a key (of every key under a prefix) from the bucket while the caller
    // changes what the bucket holds there (a delete): none starts, and an upload in flight is
    // stopped and waited for, its save kept to be sent again (it may have landed all the same;
    // `wasInFlight` says so). The caller then drops the held saves, when its change happened, or
    // lets the hold go, and they upload as before. A save journaled during the hold is newer than
    // the change and is never dropped by it.
    class Hold {
    public:
        struct Save {
            std::string key;
            std::optional<std::string> base;  // see UploadJob::base (when `pending`)
            bool pending = false;             // a save of the key waits (and is held)
            bool removal = false;             // a delete of the key waits (and is held)
            // An upload of the key was stopped, or landed, meanwhile (not one that could not reach
            // the bucket at all).
            bool wasInFlight = false;
            // A save that never went out over nothing the bucket held: the bucket has no copy of
            // the key by this computer's doing.
            bool onlyHere() const { return pending && !wasInFlight && base == std::string(); }
        };
        ~Hold();
        Hold(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Hold& operator=(Hold&&) = delete;
        // The saves held, one per key; empty when there were none.
        const std::vector<Save>& saves() const { return saves_; }
        // Drops the held saves from the journal (not those journaled since the hold began).
        void drop();

    private:
        friend class UploadQueue;
        Hold(UploadQueue& queue, std::vector<std::string> keys);
        UploadQueue* queue_;
        std::vector<std::string> keys_;
        std::vector<std::uint64_t> sequences_;  // of the held saves, by keys_' order (0: none)
        std::vector<Save> saves_;
    };
    [[nodiscard]] Hold hold(const std::string& key) EXCLUDES(mutex_);
    [[nodiscard]] Hold holdPrefix(const std::string& prefix) EXCLUDES(mutex_);

    // Drops the pending saves of `key` (of every key under `prefix`), waiting for an upload of it
    // already in flight to end, so nothing reaches the bucket under it afterwards.
    void cancel(const std::string& key) EXCLUDES(mutex_);
    void cancelPrefix(const std::string& prefix) EXCLUDES(mutex_);
    // Moves pending saves to new keys (after in-flight uploads of the old keys ended, and records
    // being rewritten were written): `from` to `to`, based on `base` (what the caller found at
    // `to`), or every key under `fromPrefix` to the same rest under `toPrefix`, where the caller
    // made sure nothing is. Returns the old keys that were moved.
    std::vector<std::string> retarget(const std::string& from, const std::string& to, std::optional<std::string> base)
        EXCLUDES(mutex_);
    std::vector<std::string> retargetPrefix(const std::string& fromPrefix, const std::string& toPrefix)
        EXCLUDES(mutex_);
    // Gives `to` a pending save with the same content as the pending save of `from`, if any, based
    // on `base`. Returns false when `from` has none.
    bool copyPending(const std::string& from, const std::string& to, std::optional<std::string> base)
        EXCLUDES(mutex_);

    // The newest pending save of every key that starts with `prefix` ("" for all); deletes are not saves.
    std::vector<PendingUpload> pending(const std::string& prefix = "") const EXCLUDES(mutex_);
    // What is pending, counted without a copy of every save: asked for at every change of the
    // journal, when thousands of saves may wait.
    struct Totals {
        std::uint64_t count = 0;
        std::uint64_t bytes = 0;
        std::vector<PendingUpload> uploading;  // the saves whose uploads are in flight
        std::uint64_t removals = 0;            // deletes not yet carried out in the bucket
    };
    Totals totals() const EXCLUDES(mutex_);
    // What a journal folder holds while no queue runs on it (`velmora status` and the tray with
    // the drive stopped): the newest save of each key of every bucket, the bytes of their content.
    // Reads only; a record it cannot read is not counted (the next queue sets it aside). Any thread.
    static Totals readJournal(const std::filesystem::path& journalDirectory);
    std::optional<PendingUpload> pendingFor(const std::string& key) const EXCLUDES(mutex_);
    bool hasPendingUnder(const std::string& prefix) const EXCLUDES(mutex_);
    // Saves the bucket refused for good: their records left the journal and their content was
    // moved to couldNotUploadDirectory(), where the user finds it (and "reasons.txt" says why).
    // Those of this run with their reasons; count includes files kept by earlier runs.
    std::vector<RefusedUpload> refused() const EXCLUDES(mutex_);
    std::size_t refusedCount() const EXCLUDES(mutex_);
    std::filesystem::path couldNotUploadDirectory() const;
    // Saves journaled for other buckets, counted by bucket name.
    std::map<std::string, std::size_t> waitingForOtherBuckets() const EXCLUDES(mutex_);
    // Blocks until nothing is pending or `timeout` passed; true when nothing is pending.
    bool waitUntilIdle(std::chrono::milliseconds timeout) EXCLUDES(mutex_);
    // Called, on the thread that made the change and without the queue's lock, whenever a save was
    // journaled or left the journal (uploaded, dropped, moved) or an upload began or ended. Set it
    // before start(); empty: nobody is told.
    void setChangeObserver(std::function<void()> observer) EXCLUDES(mutex_);

private:
    struct Entry {
        std::uint64_t sequence = 0;
        std::string key;
        std::string contentType;
        std::filesystem::path dataFile;
        std::uint64_t size = 0;
        std::chrono::system_clock::time_point savedAt;
        std::optional<std::string> base;
        std::string saveId;  // random, with the record
        unsigned attempts = 0;
        std::chrono::steady_clock::time_point notBefore{};  // of clock_
        bool heldBack = false;  // notBefore is enqueue()'s hold-back, not a retry's back-off
        bool removal = false;   // a delete of the key, not a save (no content)
        std::string place;      // of a delete: see RemovalJob::place
    };

    // Keeps a refused save's content in the "could not upload" folder and forgets its record.
    // False, changing nothing, when it could not be kept there.
    bool setAside(const Entry& entry, const std::string& reason) REQUIRES(mutex_);

    struct Slot {
        std::optional<Entry> waiting;     // the newest save, not yet uploading
        std::optional<Entry> inFlight;    // being uploaded now
        std::shared_ptr<std::atomic<bool>> cancelInFlight;
        std::shared_ptr<std::atomic<std::int64_t>> sentInFlight;  // bytes the upload in flight sent
        bool inFlightDropped = false;  // the in-flight save was superseded or cancelled
        bool lastAttemptUnsent = false;  // the last upload of the key ended without reaching the bucket
        bool rewriting = false;        // its waiting save's record is being rewritten with a new base
        bool claimed = false;          // its waiting save is being moved to another key
        unsigned held = 0;             // holds on the key (see Hold): nothing of it starts
    };

    // The newest of a key's entries (its waiting one, else the one in flight); null for none.
    static const Entry* newest(const Slot& slot);
    // Whether a newer save or delete of the key than `sequence` is waiting or under way.
    static bool overtaken(const Slot& slot, std::uint64_t sequence);
    // Makes `entry` the key's waiting change in place of the older one.
    void supersede(Slot& slot, Entry entry) REQUIRES(mutex_);
        // Ends an upload or delete that was in flight with its outcome; may release the lock a while.
    void finish(util::UniqueLock& lock, Entry entry, const Result<Uploaded>& outcome, bool refusedForGood)
        REQUIRES(mutex_);
    // Carries out the deletes waiting with `first` (ready) in one go, the lock released meanwhile.
    void runRemovals(util::UniqueLock& lock, Slot& first) REQUIRES(mutex_);
    void loadJournal() REQUIRES(mutex_);
    // Files kept in the folder and below it (the reasons file left out).
    std::size_t countKept(const std::filesystem::path& folder);
    // Without `flush` the record is written and renamed into place, but not flushed to the disk.
    Status writeRecord(const Entry& entry, bool flush = true);
    void discard(const Entry& entry);
    void run() EXCLUDES(mutex_);
    void dropInFlight(Slot& slot) REQUIRES(mutex_);
    void waitForInFlight(util::UniqueLock& lock, const std::string& key) REQUIRES(mutex_);
    std::vector<std::string> keysUnder(const std::string& prefix) const REQUIRES(mutex_);
    // Journals each waiting save of `moves` (from, to) under its new key and returns the keys moved.
    // The new records are flushed with the lock released.
    struct Move {
        std::string from;
        std::string to;
        std::optional<std::string> base;  // of the save at `to`
    };
    std::vector<std::string> moveSlots(util::UniqueLock& lock, const std::vector<Move>& moves) REQUIRES(mutex_);
    void removeRecord(std::uint64_t sequence);
    std::chrono::milliseconds backoff(unsigned attempts);
    PendingUpload describe(const Slot& slot) const REQUIRES(mutex_);
    void announce() const EXCLUDES(mutex_);

    std::shared_ptr<ObjectUploader> uploader_;
    std::filesystem::path directory_;
    Options options_;
    const std::shared_ptr<const util::Clock> clock_;
    std::string writerId_;  // fixed after construction
    fileio::FileSystem& files_;
    FailureLog failureLog_;  // thread-safe itself

    mutable util::Mutex mutex_;
    std::condition_variable changed_;
    std::size_t recordRewrites_ GUARDED_BY(mutex_) = 0;  // records being rewritten with the lock released
    std::map<std::string, Slot> slots_ GUARDED_BY(mutex_);
    std::map<std::string, std::size_t> foreign_ GUARDED_BY(mutex_);  // saves of other buckets, by bucket name
    // This drive's saves that landed while a base was being read: the version each left in the
    // bucket (nullopt: unknown) and its number among all landings. Kept only while it is newer than
    // the oldest live watch, so a drive that is never without a watch does not gather every key.
    struct Landing {
        std::optional<std::string> etag;
        std::uint64_t number = 0;
    };
    std::uint64_t landings_ GUARDED_BY(mutex_) = 0;
    // The landing count each live watch was taken at.
    std::multiset<std::uint64_t> watchStarts_ GUARDED_BY(mutex_);
    std::map<std::string, Landing> recentLandings_ GUARDED_BY(mutex_);
    std::uint64_t nextSequence_ GUARDED_BY(mutex_) = 1;
    bool running_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> workers_ GUARDED_BY(mutex_);
    std::size_t largeInFlight_ GUARDED_BY(mutex_) = 0;  // uploads of Options::largeSize or more
    std::vector<RefusedUpload> refused_ GUARDED_BY(mutex_);
    std::size_t refusedEarlier_ GUARDED_BY(mutex_) = 0;  // files left in the folder by earlier runs
    std::function<void()> changeObserver_ GUARDED_BY(mutex_);
};

}  // namespace velmora::upload
