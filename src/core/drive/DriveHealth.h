#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/Error.h"
#include "core/drive/DriveTypes.h"
#include "core/upload/FailureText.h"
#include "core/util/Clock.h"
#include "core/util/Mutex.h"

namespace velmora::drive {

// What the drive knows of how it is doing, for its report: whether the bucket answered lately,
// the last problem and error, the conflict copies made, the files no key opens, the file cache's
// disk trouble. Every part of the drive that hears from the bucket or the cache tells it here;
// each kind of trouble is logged once until it is over.
//
// Thread-safe: called from the server's and the upload queue's workers. `mutex_` guards the
// state; the log is written outside it, except for the lines that say the bucket's reach changed.
class DriveHealth {
public:
    // `clock` dates going offline and spaces the log lines of repeated failures.
    explicit DriveHealth(std::shared_ptr<const util::Clock> clock);

    // Whether a bucket error means it could not be reached (the link, a time-out, a 5xx), as
    // opposed to a refusal of one request.
    static bool isUnreachable(const Error& error);

    // Bucket outcomes feed the offline state and the last problem. `upload`: the outcome of a
    // save's upload (a last error from uploads is cleared only by an upload that works).
    void noteReachable(bool upload = false);
    void noteFailure(const Error& error, const std::string& what);
    void noteConflict(const std::string& copy);
    // The bucket could not be reached before the drive asked it anything (a start offline):
    // offline from now, with `line` (one line, already logged by the caller) as the last error.
    void noteOffline(const std::string& line);
    // Called, without locks held, whenever the drive goes offline or can reach the bucket again.
    void setReachObserver(std::function<void()> observer);

    // A read refused for want of a key (or for content in the clear while encryption is on):
    // counted and logged once per key, and answered kForbidden. Nothing for other errors.
    std::optional<Error> keyProblem(const Error& error, const std::string& key);
    // What the last read of `key` was refused with by keyProblem, until a read of it opens it
    // again (noteOpened): a HEAD answers as the GET would, without reading the content.
    std::optional<Error> knownKeyProblem(const std::string& key) const;
    void noteOpened(const std::string& key);

    // The file cache's disk refused a download (`error`, a POSIX error), and the read went on from
    // the bucket without it (served) or could not (a sealed object too large to open in memory,
    // a range of one, or an answer of no known length). Shown as the last problem and logged as a
    // warning, once per kind until a download is kept again. Returns the line.
    enum class CacheTrouble { served, sealedTooLarge, sealedPart, unserved };
    std::string noteCacheTrouble(const Error& error, CacheTrouble trouble, std::uint64_t sealedHeldInMemory);
    // The same, for a read that cannot go on: the error its client hears (kInsufficientStorage
    // for a full disk, with the line).
    Error cacheRefused(const Error& error, CacheTrouble trouble, std::uint64_t sealedHeldInMemory);
    // A download was kept: cache trouble shown or logged before is over.
    void noteCacheWorks();

    // A failed namespace change as the client hears it: kUnavailable when the bucket could not be
    // reached ("nothing was <done>"), otherwise kBucketError.
    Error changeFailed(const Error& error, const std::string& what, const std::string& done);

    // Shown in report() from now on (nothing: no re-encryption runs).
    void setReencryptionSource(std::function<std::optional<ReencryptionProgress>()> source);

    // The parts of the report kept here: offline state, problems, conflict copies, unopened and
    // unencrypted files, re-encryption progress.
    DriveReport report() const;
    // Whether the bucket could not be reached lately (report().offline, without the copy).
    bool offline() const;

private:
    const std::shared_ptr<const util::Clock> clock_;
    mutable util::Mutex mutex_;
    DriveReport report_ GUARDED_BY(mutex_);
    bool offlineLogged_ GUARDED_BY(mutex_) = false;
    bool lastErrorFromUpload_ GUARDED_BY(mutex_) = false;
    upload::FailureLog failureLog_ GUARDED_BY(mutex_);
    std::set<std::string> unopenedKeys_ GUARDED_BY(mutex_);        // each logged once
    std::set<std::string> unencryptedKeys_ GUARDED_BY(mutex_);     // each logged once
    std::map<std::string, std::string> refusedReads_ GUARDED_BY(mutex_);  // key -> why its read was refused
    std::set<std::string> cacheTroubleLogged_ GUARDED_BY(mutex_);  // the lines of noteCacheTrouble logged
    std::function<std::optional<ReencryptionProgress>()> reencryptionSource_ GUARDED_BY(mutex_);
    std::function<void()> reachObserver_ GUARDED_BY(mutex_);
};

}  // namespace velmora::drive
