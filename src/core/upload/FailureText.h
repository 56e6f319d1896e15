#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "core/Error.h"
#include "core/util/Clock.h"
#include "core/util/Mutex.h"

namespace velmora::upload {

// What went wrong with a request to the bucket, as far as the person at the computer can act on it.
enum class FailureKind {
    wrongSecret,        // SignatureDoesNotMatch
    unknownAccessKey,   // InvalidAccessKeyId
    accessDenied,       // AccessDenied, or a 403 without a code
    noSuchBucket,       // NoSuchBucket
    clockSkew,          // RequestTimeTooSkewed
    unreachable,        // connection refused, host name not found, timed out
    secureConnection,   // TLS handshake or certificate
    serviceTrouble,     // 5xx, SlowDown, too many requests: retried
    other,
};

struct FailureText {
    FailureKind kind = FailureKind::other;
    std::string line;  // one line: the cause and what to do; never the service's raw answer
};

// The line for a failed request of the bucket client (domain "VelmoraR2", the S3 error code in its
// description when the service named one) or of the transport (domain "curl", the CURLcode).
FailureText describeFailure(const Error& error);

// Decides which failures are worth a log line: the first of a kind, then again only when another
// kind came in between or `quiet` passed since that kind was last logged. Thread-safe.
class FailureLog {
public:
    explicit FailureLog(std::chrono::steady_clock::duration quiet = std::chrono::minutes(10),
                        std::shared_ptr<const util::Clock> clock = util::Clock::system())
        : clock_(clock ? std::move(clock) : util::Clock::system()), quiet_(quiet) {}

    bool shouldLog(FailureKind kind) EXCLUDES(mutex_);
    // Things work again: the next failure of any kind is logged.
    void reset() EXCLUDES(mutex_);

private:
    const std::shared_ptr<const util::Clock> clock_;
    const std::chrono::steady_clock::duration quiet_;
    util::Mutex mutex_;
    bool any_ GUARDED_BY(mutex_) = false;
    FailureKind last_ GUARDED_BY(mutex_) = FailureKind::other;
    std::chrono::steady_clock::time_point loggedAt_ GUARDED_BY(mutex_){};
};

}  // namespace velmora::upload
