#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/Error.h"
#include "core/r2/R2ClientSlot.h"
#include "core/util/FileIO.h"
#include "core/util/Mutex.h"

namespace velmora::drive {

// Where a re-encryption of the bucket stands.
struct ReencryptionProgress {
    bool running = false;
    bool complete = false;             // the last walk found every object sealed with the current key
    std::uint64_t total = 0;           // objects this walk has to look at (counted when it begins)
    std::uint64_t examined = 0;        // objects looked at in this walk
    std::uint64_t rewritten = 0;       // objects sealed again with the current key in this walk
    std::uint64_t bytesRewritten = 0;  // their content bytes
    std::uint64_t skipped = 0;         // left alone: a save of theirs is waiting, or they changed meanwhile
    std::uint64_t failed = 0;          // could not be rewritten (cannot be opened, refused by the bucket)
    std::optional<std::string> lastProblem;  // one line

    friend bool operator==(const ReencryptionProgress&, const ReencryptionProgress&) = default;
};

// One line for status texts: how far a walk is, or why it stopped.
std::string describeReencryption(const ReencryptionProgress& progress);

// How many objects of the bucket use which key, from their metadata.
struct KeyCensus {
    std::uint64_t currentKey = 0;    // sealed with the current key (fingerprint matches)
    std::uint64_t earlierKeys = 0;   // sealed with another key of the ring
    std::uint64_t unknownKey = 0;    // sealed by a key this computer does not have
    std::uint64_t keyUnknownUntilRead = 0;  // sealed, but from before objects carried their key's fingerprint
    std::uint64_t plaintext = 0;     // not encrypted
    std::uint64_t folders = 0;       // folder markers (nothing to seal)
};

// Seals every object of the bucket with the current key: objects in the clear (encryption was
// switched on over existing files) and objects sealed with an earlier key (a new key was made).
//
// Each object is read (opened with the ring), sealed with the current key and uploaded over itself
// with If-Match on the version that was read, so a save made meanwhile always wins and the object
// is at every moment either its old or its new version, both readable. Its content type and user
// metadata are kept; "x-amz-meta-reencrypted-from" names the version it replaced, so a save based
// on that version is not taken for a conflict. Memory stays bounded whatever the object size: the
// content goes through a file in `workDirectory`.
//
// The walk goes through the bucket in key order and records, in `stateFile`, the last key it
// finished and the fingerprint it seals with; a later run with the same key resumes after that key,
// and a finished walk is recorded as complete for that fingerprint.
//
// Thread-safe: start()/stop() from the owner's thread, progress() from anywhere.
class Reencryptor {
public:
    struct Hooks {
        // A save of `key` waits in this drive's journal: leave the object to that upload.
        std::function<bool(const std::string& key)> hasPendingSave;
        // `key` was rewritten from version `fromEtag` to `toEtag` with the same content.
        std::function<void(const std::string& key, const std::string& fromEtag, const std::string& toEtag)> rewritten;
        // Asked before a walk writes anything with `client`'s keys (see KeyCheck::mayWrite); an
        // error ends the walk before it began. Empty: every key may write.
        std::function<Status(const r2::R2Client& client, const std::atomic<bool>& cancel)> mayWrite;
    };

    // `files` is where the state and the work files are written (a download into a work file goes
    // where its client writes); null: the real file system.
    Reencryptor(std::shared_ptr<r2::R2ClientSlot> client, std::filesystem::path stateFile,
                std::filesystem::path workDirectory, Hooks hooks = {}, fileio::FileSystem* files = nullptr);
    ~Reencryptor();  // stops
    Reencryptor(const Reencryptor&) = delete;
    Reencryptor& operator=(const Reencryptor&) = delete;

    // Whether the bucket may still hold objects not sealed with the current key: encryption is on
    // and the state file does not record a finished walk for the current key's fingerprint.
    bool isNeeded() const;
    // Starts a walk on a thread of its own unless one runs or none is needed. A walk that ends in
    // an error (the bucket unreachable) is retried later by the next start().
    void start();
    // Cancels the walk and waits for its thread: the transfers in hand are abandoned (the objects
    // stay as they were) and taken again by the next walk.
    void stop();
    // One walk, run from the caller's thread (with a few worker threads of its own for small
    // objects), until done or `cancel` is set; `onProgress` (may be empty) sees the progress after
    // each object, one call at a time, from any of those threads.
    [[nodiscard]] Status runOnce(const std::atomic<bool>& cancel,
                                 const std::function<void(const ReencryptionProgress&)>& onProgress = {});
    ReencryptionProgress progress() const;

    // Counts the bucket's objects by key (a HEAD per object).
    [[nodiscard]] static Result<KeyCensus> census(const r2::R2Client& client, const std::atomic<bool>& cancel);

    // Where a walk stands on disk.
    struct SavedState {
        std::string fingerprint;
        std::string lastKey;  // every key up to this one is done ("" for none)
        bool complete = false;
    };
    static SavedState readState(const std::filesystem::path& stateFile,
                                fileio::FileSystem& files = fileio::systemFileSystem());
    // Removes files a walk left in `workDirectory` (after a crash).
    static void removeWorkFiles(const std::filesystem::path& workDirectory,
                                fileio::FileSystem& files = fileio::systemFileSystem());

private:
    enum class Outcome { current, rewritten, skipped, failed, stop, cancelled };
    Outcome reseal(const r2::R2Client& client, const std::string& fingerprint, const std::string& key,
                   const std::atomic<bool>& cancel, Error& stopError);
    [[nodiscard]] Status writeState(const SavedState& state) const;
    void update(const std::function<void(ReencryptionProgress&)>& change);

    std::shared_ptr<r2::R2ClientSlot> client_;
    std::filesystem::path stateFile_;
    std::filesystem::path workDirectory_;
    Hooks hooks_;
    fileio::FileSystem& files_;

    mutable util::Mutex mutex_;
    ReencryptionProgress progress_ GUARDED_BY(mutex_);
    util::Mutex walkMutex_;  // one walk at a time
    std::atomic<bool> cancel_{false};
    std::atomic<bool> threadDone_{true};
    std::thread thread_;  // start()/stop() only
};

}  // namespace velmora::drive
