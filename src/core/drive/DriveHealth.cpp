/*
 * Folds the outcomes of bucket requests, reads and cache writes into one running report, and
 * decides which of them deserve a log line. Bucket errors pass through isUnreachable(), which
 * separates a lost link from a refused request. Failures of the first sort switch the report to
 * offline, and the next success switches it back. Key and cache troubles are remembered by object
 * key or by message text, so a repeat updates the state without being logged again. Callbacks are
 * copied under the lock and called after it is released, so they may call back into this object.
 */
#include "core/drive/DriveHealth.h"

#include <chrono>

#include "core/crypto/KeyRing.h"
#include "core/net/CurlError.h"
#include "core/r2/R2Client.h"
#include "core/util/FileIO.h"
#include "core/util/Log.h"
#include "core/util/Text.h"

namespace velmora::drive {

namespace {
constexpr std::size_t kConflictCopiesKept = 20;
using text::oneLine;
}  // namespace

// failureLog_ is built from the member clock_, not from the moved-from parameter. This relies on
// clock_ being declared before failureLog_ in the class.
DriveHealth::DriveHealth(std::shared_ptr<const util::Clock> clock)
    : clock_(std::move(clock)), failureLog_(std::chrono::minutes(10), clock_) {}

// The order of the tests matters: slow-down answers and 501 must be sorted out before the general
// rule for 500 and above. A 503 that carries a slow-down delay gives false, a plain 503 true, a
// 404 false.
bool DriveHealth::isUnreachable(const Error& error) {
    if (error.domain == net::kCurlErrorDomain) return true;
    if (error.domain != r2::kR2ErrorDomain) return false;
    // A service slowing writes down answered: it is there. A refusal of conditional writes is
    // dealt with by the bucket client and says nothing of the link either.
    if (r2::R2Client::slowDownDelay(error) || error.code == 501) return false;
    return error.code == 408 || error.code >= 500;
}

bool DriveHealth::offline() const {
    util::LockGuard lock(mutex_);
    return report_.offline;
}

void DriveHealth::noteReachable(bool upload) {
    bool changed = false;
    std::function<void()> observer;
    {
        util::LockGuard lock(mutex_);
        if (report_.offline) log::line("The bucket can be reached again");
        changed = report_.offline;
        report_.offline = false;
        report_.offlineSince = {};
        offlineLogged_ = false;
        // An error is cleared only by a success of its own kind. After a failed upload, a listing
        // that works ends the offline state but leaves the upload's error on show.
        if (report_.lastError && lastErrorFromUpload_ == upload) {
            report_.lastError.reset();
            failureLog_.reset();
        }
        if (changed) observer = reachObserver_;
    }
    if (observer) observer();
}

void DriveHealth::noteFailure(const Error& error, const std::string& what) {
    std::function<void()> observer;
    {
        util::LockGuard lock(mutex_);
        // `what` must be a verb phrase, as it completes "Could not ...". Its beginning also
        // carries meaning: a text that starts with "upload" marks the error as an upload's, which
        // decides what noteReachable() may clear.
        report_.lastProblem = oneLine("Could not " + what + ": " + error.description);
        // The upload queue logs the uploads' failures; the others are logged here, once per kind.
        auto failure = upload::describeFailure(error);
        report_.lastError = failure.line;
        lastErrorFromUpload_ = what.rfind("upload", 0) == 0;
        if (!lastErrorFromUpload_ && !isUnreachable(error) && failureLog_.shouldLog(failure.kind))
            log::line("Could not " + what + ": " + failure.line);
        if (!isUnreachable(error)) return;
        // Only the change to offline sets the time and picks up the observer. Further failures
        // while offline keep the first time and notify nobody.
        if (!report_.offline) {
            report_.offlineSince = clock_->wallNow();
            observer = reachObserver_;
        }
        report_.offline = true;
        if (!offlineLogged_) {
            offlineLogged_ = true;
            log::line("The bucket cannot be reached (" + oneLine(error.description) +
                      "): cached files are served and saves wait until it is back");
        }
    }
    if (observer) observer();
}

void DriveHealth::noteOffline(const std::string& line) {
    std::function<void()> observer;
    {
        util::LockGuard lock(mutex_);
        report_.lastError = line;
        lastErrorFromUpload_ = false;
        if (!report_.offline) {
            report_.offlineSince = clock_->wallNow();
            observer = reachObserver_;
        }
        report_.offline = true;
        offlineLogged_ = true;  // the caller said it
    }
    if (observer) observer();
}

// A notification already under way uses the copy it took, so the previous observer can still run
// after this returns.
void DriveHealth::setReachObserver(std::function<void()> observer) {
    util::LockGuard lock(mutex_);
    reachObserver_ = std::move(observer);
}

void DriveHealth::noteConflict(const std::string& copy) {
    util::LockGuard lock(mutex_);
    report_.conflictCopies.push_back(copy);
    // The oldest copy goes first: the 21st conflict pushes out the first.
    if (report_.conflictCopies.size() > kConflictCopiesKept)
        report_.conflictCopies.erase(report_.conflictCopies.begin());
}

std::optional<Error> DriveHealth::keyProblem(const Error& error, const std::string& key) {
    const bool notEncrypted = crypto::isKeyError(error, crypto::kNotEncrypted);
    if (!notEncrypted && !crypto::isKeyError(error, crypto::kWrongKey) && !crypto::isKeyError(error, crypto::kDamaged))
        return std::nullopt;
    bool first = false;
    {
        util::LockGuard lock(mutex_);
        auto& keys = notEncrypted ? unencryptedKeys_ : unopenedKeys_;
        // The sets remember a key even after noteOpened(), so a later refusal of the same key is
        // not logged again. refusedReads_ holds just the current refusals, with the latest reason.
        first = keys.insert(key).second;
        if (first) report_.lastProblem = key + ": " + error.description;
        refusedReads_[key] = error.description;
    }
    if (first) log::line("Cannot open " + key + ": " + error.description);
    return driveError(kForbidden, error.description);
}

std::optional<Error> DriveHealth::knownKeyProblem(const std::string& key) const {
    util::LockGuard lock(mutex_);
    auto found = refusedReads_.find(key);
    if (found == refusedReads_.end()) return std::nullopt;
    return driveError(kForbidden, found->second);
}

void DriveHealth::noteOpened(const std::string& key) {
    util::LockGuard lock(mutex_);
    refusedReads_.erase(key);
}

Error DriveHealth::cacheRefused(const Error& error, CacheTrouble trouble, std::uint64_t sealedHeldInMemory) {
    return driveError(fileio::isDiskFull(error) ? kInsufficientStorage : kFailed,
                      noteCacheTrouble(error, trouble, sealedHeldInMemory));
}

std::string DriveHealth::noteCacheTrouble(const Error& error, CacheTrouble trouble, std::uint64_t sealedHeldInMemory) {
    const bool full = fileio::isDiskFull(error);
    const std::string cause = full ? "The file cache's disk is full: " : "The file cache cannot write to its disk: ";
    const std::string remedy = full ? "free some space" : "check the disk that holds the cache folder";
    std::string line;
    switch (trouble) {
        case CacheTrouble::served:
            line = cause + "files are read from the bucket without being kept; " + remedy;
            break;
        case CacheTrouble::sealedTooLarge:
            // The shift turns bytes into whole megabytes, rounding down: 67108864 becomes 64.
            line = cause + "encrypted files over " + std::to_string(sealedHeldInMemory >> 20) +
                   " MB cannot be read until it takes them; " + remedy;
            break;
        case CacheTrouble::sealedPart:
            line = cause + "parts of encrypted files cannot be read until it takes them; " + remedy;
            break;
        case CacheTrouble::unserved:
            line = cause + "a file could not be read without it; " + remedy;
            break;
    }
    bool first = false;
    {
        util::LockGuard lock(mutex_);
        report_.lastProblem = line;
        // The line itself is the identity of the trouble. The system's error text is left out of
        // it and added only to the log, so differing descriptions of the same trouble count once.
        first = cacheTroubleLogged_.insert(line).second;
    }
    if (first) log::warning(line + " (" + oneLine(error.description) + ")");
    return line;
}

void DriveHealth::noteCacheWorks() {
    util::LockGuard lock(mutex_);
    if (cacheTroubleLogged_.empty()) return;
    // The last problem is dropped only if it is one of the cache lines; a bucket or key problem
    // noted since then stays.
    if (report_.lastProblem && cacheTroubleLogged_.count(*report_.lastProblem)) report_.lastProblem.reset();
    cacheTroubleLogged_.clear();
}

// The failure is recorded first, so the offline state is up to date before the client gets its
// answer.
Error DriveHealth::changeFailed(const Error& error, const std::string& what, const std::string& done) {
    noteFailure(error, what);
    if (isUnreachable(error))
        return driveError(kUnavailable,
                          "The bucket cannot be reached, so nothing was " + done + "; try again when it is back");
    return driveError(kBucketError, oneLine(error.description));
}

void DriveHealth::setReencryptionSource(std::function<std::optional<ReencryptionProgress>()> source) {
    util::LockGuard lock(mutex_);
    reencryptionSource_ = std::move(source);
}

DriveReport DriveHealth::report() const {
    DriveReport report;
    std::function<std::optional<ReencryptionProgress>()> reencryption;
    {
        util::LockGuard lock(mutex_);
        report = report_;
        report.filesWithoutKey = unopenedKeys_.size();
        report.filesNotEncrypted = unencryptedKeys_.size();
        reencryption = reencryptionSource_;
    }
    // The source runs without the lock, so its progress may be slightly newer than the rest of the
    // report.
    if (reencryption) report.reencryption = reencryption();
    return report;
}

}  // namespace velmora::drive
