#pragma once

#include <memory>

#include "core/net/HttpTransport.h"

namespace velmora::net {

// HttpTransport over libcurl. One instance keeps one connection cache, DNS cache and TLS session
// cache (a curl share object) for all its requests, so requests to the same host reuse
// connections and resume TLS sessions. Each send() runs its own easy handle on the caller's thread.
// A request's first-byte deadline is watched by send() itself, which wakes for it at the latest
// when it falls due, so it is kept to within a few milliseconds.
//
// Thread-safety: send() may be called from any number of threads at once. The share's caches are
// guarded by one mutex per kind of data (inside the implementation), held only while curl reads
// or updates that cache, never across a network wait.
class CurlHttpTransport final : public HttpTransport {
public:
    struct Options {
        long connectTimeoutSeconds = 30;
        // A transfer fails once fewer than `lowSpeedLimitBytes` bytes per second moved for
        // `stallSeconds` in a row (which includes waiting for the answer). There is no limit on a
        // transfer's total time, so a large body that keeps moving is never cut off.
        long stallSeconds = 60;
        long lowSpeedLimitBytes = 1;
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
