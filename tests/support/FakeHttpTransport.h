#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net/HttpTransport.h"

namespace velmora::test {

// What the fake saw of one request: the body is read out completely, as a real transport would.
struct RecordedRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;

    std::optional<std::string> header(std::string_view name) const;
    std::string path() const;   // the URL's path, as sent
    std::string query() const;  // the URL's query, as sent (without "?")
};

// An HttpTransport that answers from a script and records every request, for paths the real test
// server cannot take (aborting multipart uploads, copying parts) and for injecting faults. A
// successful answer's body is handed to the request's sink in pieces, as the real transport does.
//
// The handler's return is the arrival of the answer's head. A request with a first-byte deadline
// is answered as the real transport answers it: when the handler has not returned within the
// deadline (a handler may block, on a gate the test opens), send() gives up with
// net::firstByteTimeoutError. A request with a cancel flag ends as soon as the flag is raised,
// whatever it waits for (its paced body, a blocked handler, the next piece of its answer), with
// net::cancelledError. Either way the handler then runs on to its end on a thread of the fake's
// own; the destructor waits for it, so a test opens its gates before the fake goes away.
//
// A request body is read out, through the request's pacing (limiter and progress) when it has
// one, before the handler sees the request. An answer made by cutAnswer() breaks off like a
// dropped connection: its head and the bytes before the cut reach the request's sink, then send()
// fails with the transport error of a partial transfer.
// Thread-safe.
class FakeHttpTransport : public net::HttpTransport {
public:
    using Handler = std::function<Result<net::TransportResponse>(const RecordedRequest&)>;

    explicit FakeHttpTransport(Handler handler = {});
    ~FakeHttpTransport() override;
    FakeHttpTransport(const FakeHttpTransport&) = delete;
    FakeHttpTransport& operator=(const FakeHttpTransport&) = delete;
    void setHandler(Handler handler);

    [[nodiscard]] Result<net::TransportResponse> send(net::TransportRequest request) override;

    std::vector<RecordedRequest> requests() const;

    static net::TransportResponse answer(long status, std::string body = {},
                                         std::vector<std::pair<std::string, std::string>> headers = {});
    // An answer whose connection drops after `delivered` bytes of `body`; its head announces the
    // whole body (Content-Length, unless `headers` name one).
    static net::TransportResponse cutAnswer(long status, std::string body, std::size_t delivered,
                                            std::vector<std::pair<std::string, std::string>> headers = {});
    // What send() fails with when an answer breaks off.
    static Error brokenOffError();

private:
    mutable std::mutex mutex_;
    Handler handler_;                        // guarded by mutex_
    std::vector<RecordedRequest> requests_;  // guarded by mutex_
    std::vector<std::thread> handlerThreads_;  // guarded by mutex_; handlers run for deadline requests
};

}  // namespace velmora::test
