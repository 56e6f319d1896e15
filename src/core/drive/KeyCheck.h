#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/Error.h"
#include "core/r2/R2ClientSlot.h"
#include "core/util/Mutex.h"

namespace velmora::drive {

// Whether a drive's keys belong to its bucket, asked before anything is written with them.
//
// A mistyped passphrase makes a key ring that opens nothing of the bucket; writing with it would
// replace readable files with objects no other device can open. So before an encrypted drive
// writes, the ring (the current key and the earlier ones kept in Settings) is held against the
// fingerprints the bucket's sealed objects carry: one listing of at most kListedObjects keys, then
// HEADs of at most kExaminedObjects of them, spread over the listing, until one names a key of the
// ring. The key is refused when sealed objects naming a key were found and none names a key of the
// ring; an empty bucket, one of objects in the clear (or sealed before objects named their key),
// and one where some object names a key of the ring are fine. A ring with earlier keys is a new key
// made on purpose in Settings, which is the way out of a refusal: it is not checked at all.
//
// The verdict is kept per bucket client: a new passphrase comes with a new client and is checked
// again. A check that could not reach the bucket leaves no verdict; the next write asks again.
// A refusal is said once per client in the log (kRefusedLine).
//
// Thread-safe: mayWrite() from any threads at once (one check runs, the others wait for it and
// share what it found); start() and stop() from the owner's thread.
class KeyCheck {
public:
    static constexpr const char* kRefusedLine =
        "This passphrase opens none of this bucket's files: check it, or make a new key deliberately in Settings";
    static constexpr int kListedObjects = 100;
    static constexpr std::size_t kExaminedObjects = 8;

    explicit KeyCheck(std::shared_ptr<r2::R2ClientSlot> client);
    ~KeyCheck();  // stops
    KeyCheck(const KeyCheck&) = delete;
    KeyCheck& operator=(const KeyCheck&) = delete;

    // Success when `client` may write: encryption is off, there is no current key (the client
    // writes nothing then), or its keys passed. Otherwise the refusal (isRefusal), or the bucket's
    // error when the check could not be made. Runs the check for `client` unless its verdict is
    // known; `cancel` (may be null) abandons it. A client other than the slot's current one
    // (replaced meanwhile) is checked without keeping the verdict.
    [[nodiscard]] Status mayWrite(const r2::R2Client& client, const std::atomic<bool>* cancel = nullptr);

    // Checks the slot's current client on a thread of its own, so a refusal is known (and said)
    // before the first save; a check under way for an earlier client is abandoned first. A bucket
    // that cannot be reached now is left to the first write.
    void start();
    // Abandons the check start() began and waits for its thread.
    void stop();

    // The slot's current client was refused.
    bool refused() const;

    // Whether an error of mayWrite() is the refusal of the keys (not the bucket failing).
    static bool isRefusal(const Error& error);

private:
    enum class Verdict { unknown, allowed, refused };
    static bool needsCheck(const r2::R2Client& client);
    // What the bucket's objects say of the keys of `client`: allowed or refused, or the bucket's error.
    static Result<Verdict> examine(const r2::R2Client& client, const std::atomic<bool>* cancel);
    // The verdict kept for `client` (unknown when none is).
    Verdict verdictFor(const r2::R2Client& client) const REQUIRES(mutex_);

    std::shared_ptr<r2::R2ClientSlot> client_;

    mutable util::Mutex mutex_;
    std::condition_variable checked_;
    // The client the verdict is about; a weak reference, so a client freed and another made at its
    // address is never taken for it.
    std::weak_ptr<const r2::R2Client> checkedClient_ GUARDED_BY(mutex_);
    Verdict verdict_ GUARDED_BY(mutex_) = Verdict::unknown;
    bool checking_ GUARDED_BY(mutex_) = false;
    std::uint64_t checksEnded_ GUARDED_BY(mutex_) = 0;
    // The last check that ended without a verdict (the bucket's error), and for which client.
    std::optional<Error> lastFailure_ GUARDED_BY(mutex_);
    const r2::R2Client* failedClient_ GUARDED_BY(mutex_) = nullptr;

    std::atomic<bool> stop_{false};
    std::thread thread_;  // start()/stop() only
};

}  // namespace velmora::drive
