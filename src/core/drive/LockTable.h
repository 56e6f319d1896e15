#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/util/Clock.h"
#include "core/util/Mutex.h"

namespace velmora::drive {

// The write locks of one drive, kept in memory on this computer (the bucket has none): what
// WebDAV's LOCK grants, UNLOCK ends, and the changing methods test before they act. Owned by the
// drive's NamespaceTransfers, which ends the locks of what it deletes and moves those of what it
// moves in the same step as the change.
//
// Paths are clean paths; a trailing "/" is ignored, so "a/b" and "a/b/" name one resource. A lock
// of depth infinity covers everything below its root as well. A lock ends at its time-out (the
// client's wish, at most kMaxTimeout) unless refreshed; an expired lock is gone for every call.
//
// Thread-safe.
class LockTable {
public:
    static constexpr std::chrono::seconds kMaxTimeout{3600};
    static constexpr std::size_t kMaxLocks = 20000;
    // Locks are held on behalf of the owner a LOCK names (`ownerXml`, as sent; one owner for all
    // that name none): no owner holds more than this many, so one program cannot take them all.
    // davfs2 holds one lock (with one owner) for every file it has not uploaded yet: every file of
    // a tar until the tar is done. The bound leaves it that many and the other programs as many.
    static constexpr std::size_t kMaxLocksPerOwner = 10000;
    // The longest owner a lock keeps (it is sent back with every answer about the lock).
    static constexpr std::size_t kMaxOwnerXml = 4096;

    struct Lock {
        std::string token;  // "urn:uuid:..."
        std::string root;   // the clean path locked, without a trailing "/"
        bool shared = false;
        bool infinite = true;  // depth infinity, else 0
        std::string ownerXml;
        std::chrono::seconds timeout{0};
        std::chrono::steady_clock::time_point expires;
    };

    enum class Refusal { none, conflict, full };

    // Time-outs are read on `clock`'s steady readings.
    explicit LockTable(std::shared_ptr<const util::Clock> clock = util::Clock::system());

    // A new lock on `path`, or why not: another lock that covers the path, or (for depth infinity)
    // one below it, conflicts unless both are shared; the table holds at most kMaxLocks, and at
    // most kMaxLocksPerOwner of the same owner (`full` beyond either).
    struct Granted {
        std::optional<Lock> lock;
        Refusal refusal = Refusal::none;
    };
    Granted lock(const std::string& path, bool shared, bool infinite, std::string ownerXml,
                 std::chrono::seconds timeout) EXCLUDES(mutex_);
    // Restarts the time-out of the lock with `token` that covers `path`; nullopt when there is none.
    std::optional<Lock> refresh(const std::string& path, const std::string& token, std::chrono::seconds timeout) EXCLUDES(mutex_);
    // Ends the lock with `token` if it covers `path`; false when no such lock does.
    bool unlock(const std::string& path, const std::string& token) EXCLUDES(mutex_);

    // Ends every lock rooted at `path` or below it (the resource is gone from there).
    void forget(const std::string& path) EXCLUDES(mutex_);

    // The locks that cover `path` (its own and those of depth infinity above it), and with
    // `andBelow` also those rooted below it: what a change of the path must present the tokens of.
    std::vector<Lock> locksOn(const std::string& path, bool andBelow) const EXCLUDES(mutex_);
    // The first lock of `locksOn(path, andBelow)` whose token is not among `tokens`.
    std::optional<Lock> blockingLock(const std::string& path, bool andBelow, const std::set<std::string>& tokens) const;

    // "Second-600", "Infinite" or a list of them: the first understood, capped at kMaxTimeout;
    // kMaxTimeout when there is none.
    static std::chrono::seconds parseTimeout(const std::string* header);
    static std::string normalise(const std::string& path);
    // "urn:uuid:" + a random version-4 UUID, upper-case hexadecimal.
    static std::string newToken();
    // Whether `lock` covers `path` (a normalised path): its own root, or below it at depth infinity.
    static bool covers(const Lock& lock, const std::string& path);

private:
    void dropExpired(std::chrono::steady_clock::time_point now) const REQUIRES(mutex_);

    const std::shared_ptr<const util::Clock> clock_;
    mutable util::Mutex mutex_;
    mutable std::vector<Lock> locks_ GUARDED_BY(mutex_);
};

}  // namespace velmora::drive
