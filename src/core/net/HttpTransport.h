#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Error.h"

namespace velmora::net {

// A request body that is read in pieces as the transfer proceeds, so a large body never has to be
// in memory. `read` fills up to `capacity` bytes and returns how many it wrote (0 only at the
// end); an error aborts the transfer and is what the transport reports. `rewind` starts over
// (needed when the connection must be re-established before the body went out); absent when the
// source cannot start over.
struct BodySource {
    std::uint64_t size = 0;
    std::function<Result<std::size_t>(std::uint8_t* buffer, std::size_t capacity)> read;
    std::function<Status()> rewind;

    // The caller keeps `bytes` alive until send() returns.
    static BodySource fromMemory(std::span<const std::uint8_t> bytes);
    // `length` bytes of the file from `offset`; the file is opened when the body is first read.
    static BodySource fromFile(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length);
};

// Where a successful answer's body goes. Bodies of answers outside 200–299 are always collected in
// memory instead (they are the service's error documents), so a sink sees only good content. A
// sink error aborts the transfer and is what the transport reports.
using BodySink = std::function<Status(std::span<const std::uint8_t> chunk)>;

struct TransportResponse;
class RateLimiter;

// How an upload body goes out: paced by `limiter` (none: at full speed) and counted through
// `progress` (none: not counted), which hears +bytes as the transport reads them and -bytes read so
// far when the body starts over.
struct BodyPacing {
    std::shared_ptr<RateLimiter> limiter;
    std::function<void(std::int64_t bytes)> progress;
};

struct TransportRequest {
    std::string method;  // "GET", "HEAD", "PUT", "POST", "DELETE"
    std::string url;     // complete; its path and query go out byte for byte as given
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<BodySource> body;  // absent: no body
    BodySink sink;                   // empty: a successful answer's body is collected in `body`
    // With a sink: called once with the successful answer's status and headers (`body` empty)
    // before its first body byte reaches the sink; not called for an answer without a body. An
    // error aborts the transfer like a sink error.
    std::function<Status(const TransportResponse& head)> onHead;
    // The answer's status line and headers must arrive within this time once the request has
    // been sent (connecting counts against it, sending the body does not: a large upload takes
    // as long as it takes); when they do not, the transfer is abandoned and send() returns
    // firstByteTimeoutError(firstByteTimeout). Once the head is in, the body may take as long as
    // it keeps moving: the deadline never cuts a slow body. 0: the transport's own default.
    std::chrono::milliseconds firstByteTimeout{0};
    // Not null: raising the flag abandons the transfer promptly (whatever it is waiting for), and
    // send() returns cancelledError(). The flag must outlive send().
    const std::atomic<bool>* cancel = nullptr;
    // With a body: how it is paced and counted while the transport reads it (see BodyPacing).
    std::optional<BodyPacing> pacing;
    // 0: none. Otherwise the whole exchange, connection and body included, must end within this
    // time, or the transfer fails with the transport's time-out error. For small calls only:
    // bulk bodies rely on the stall limit and the first-byte deadline instead.
    std::chrono::milliseconds totalTimeout{0};
    // Offer the encodings the transport can undo (Accept-Encoding) and hand over the body decoded.
    bool acceptCompressed = false;
};

struct TransportResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, final answer only
    std::vector<std::uint8_t> body;                            // unless a sink took it

    // First header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// The transport error of a missed first-byte deadline, the same from every implementation:
// domain "curl", code CURLE_OPERATION_TIMEDOUT (as for curl's own time-outs), and a description
// saying that the bucket did not answer in time.
Error firstByteTimeoutError(std::chrono::milliseconds timeout);
// The transport error of a transfer abandoned through its cancel flag: domain "curl", code
// CURLE_ABORTED_BY_CALLBACK.
Error cancelledError();

// Sends one HTTP request and waits for its answer. Implementations are safe for many concurrent
// send() calls from any threads. A transport error (no connection, stalled transfer, aborted by a
// body source or sink) is an Error; any HTTP status is a response.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    [[nodiscard]] virtual Result<TransportResponse> send(TransportRequest request) = 0;
};

}  // namespace velmora::net
