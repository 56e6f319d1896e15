#pragma once

#include <chrono>
#include <memory>

#include "core/net/HttpTransport.h"

namespace velmora::net {

// HttpTransport over libcurl. One instance shares its DNS cache and TLS session cache (a curl share
// object) between all its requests, and keeps a pool of transfer handles, each with the
// connections it opened: a send() takes an idle handle (or makes one), runs its request on the
// caller's thread, and gives it back with its connection open, so requests to the same host reuse
// connections and resume TLS sessions. One transfer per handle at a time, as libcurl requires.
// A request's first-byte deadline and its cancel flag are watched by send() itself, which wakes
// for them (the flag at least every 100 ms), so either ends the transfer promptly.
//
// Thread-safety: send() may be called from any number of threads at once. The share's caches are
// guarded by one mutex per kind of data, and the pool by its own, each held only briefly, never
// across a network wait.
class CurlHttpTransport final : public HttpTransport {
public:
    struct Options {
        long connectTimeoutSeconds = 30;
        // A transfer fails once fewer than `lowSpeedLimitBytes` bytes per second moved for
        // `stallSeconds` in a row (which includes waiting for the answer). There is no limit on a
        // transfer's total time, so a large body that keeps moving is never cut off.
        long stallSeconds = 60;
        long lowSpeedLimitBytes = 1;
        // The answer's head must come within this time of the request having been sent, for a
        // request that sets no deadline of its own (TransportRequest::firstByteTimeout).
        std::chrono::milliseconds firstByteTimeout{60'000};
    };

    CurlHttpTransport();
    explicit CurlHttpTransport(Options options);
    ~CurlHttpTransport() override;
    CurlHttpTransport(const CurlHttpTransport&) = delete;
    CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

    [[nodiscard]] Result<TransportResponse> send(TransportRequest request) override;

private:
    struct Shared;
    Options options_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace velmora::net
