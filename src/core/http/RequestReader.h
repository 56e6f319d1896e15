#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/ChunkedDecoder.h"
#include "core/http/HttpRequest.h"

namespace velmora::http {

// Cuts one HTTP/1.1 request out of a connection's byte stream, independent of any socket, so the
// server and the fuzzer drive the same code.
//
// The head is searched for CR LF CR LF as bytes arrive (never from the start again). A head over
// `maxHeadBytes` is refused with 431. Bodies are kept in memory up to `spoolThreshold` bytes and
// spooled to a file beyond that; chunked bodies are decoded as they arrive.
//
// Framing is strict where a lenient reading could be read otherwise by the peer: two Host lines,
// a Content-Length that is not a plain decimal number up to 2^63-1 (or repeats with different
// values) and a chunk-size line that does not read are refused with 400; a PUT with neither a
// length nor chunked coding with 411. A fixed-length body is exactly Content-Length bytes; any
// further bytes are not part of it: they are kept as the start of the connection's next request
// (takeLeftover). Other requests without a length have an empty body. Chunked coding wins over a
// length; a transfer coding other than chunked is refused with 501, chunked named twice with 400.
//
// Whether the connection may carry another request after this one's answer: an HTTP/1.1 request
// that does not ask to close, with a fixed-length body (after a chunked body the connection closes,
// since what follows its last chunk is not looked at).
//
// Not thread-safe: one instance per connection, driven by that connection's reads.
class RequestReader {
public:
    struct Options {
        std::size_t maxHeadBytes = 64 * 1024;
        std::size_t spoolThreshold = 4 * 1024 * 1024;
        std::filesystem::path spoolDirectory;
        fileio::FileSystem* fileSystem = nullptr;  // for spooled bodies; empty: the real one
        // Host names (without port) a request may name besides the loopback ones; see hostAllowed.
        std::vector<std::string> extraHostNames;
    };

    enum class Progress {
        NeedMore,  // keep reading
        Ready,     // a request is complete: takeRequest()
        Reject,    // answer rejectStatus() with an empty body and close
        Close,     // close without an answer
    };

    explicit RequestReader(Options options);

    // Consumes received bytes. After a call, sendContinue() tells whether the interim
    // "100 Continue" answer is due now (it is reported once).
    Progress feed(const std::uint8_t* data, std::size_t size);
    // The peer finished or the connection failed.
    Progress finish();

    bool takeContinue() {
        bool due = continueDue_;
        continueDue_ = false;
        return due;
    }
    HttpRequest takeRequest() { return std::move(request_); }
    // The complete request, before it is taken.
    const HttpRequest& request() const { return request_; }
    // Whether the head has ended (or the request was refused); false while it is still arriving.
    bool headComplete() const { return phase_ != Phase::Head; }
    const std::string& rejectStatus() const { return rejectStatus_; }
    // For a complete request: whether the connection may carry another one after the answer.
    bool keepAlive() const { return keepAlive_; }
    // For a complete request: the bytes received after it (the start of the next request).
    std::vector<std::uint8_t> takeLeftover() { return std::move(leftover_); }

    // True when a Host header value (with or without port) names this machine's loopback
    // addresses, "localhost", or one of `extraHostNames`. Compared without regard to case.
    static bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& extraHostNames);

private:
    enum class Phase { Head, FixedBody, ChunkedBody, Done };

    Progress parseHead(std::size_t headEnd);
    Progress reject(std::string status);
    Progress consumeBody(const std::uint8_t* data, std::size_t size);
    Progress fail(const Error&);
    // The one length all Content-Length values agree on, or absent when any is unreadable.
    static std::optional<std::uint64_t> parseContentLength(const std::vector<std::string>& values);

    Options options_;
    Phase phase_ = Phase::Head;
    std::vector<std::uint8_t> head_;
    std::size_t searchFrom_ = 0;
    HttpRequest request_;
    std::uint64_t expectedLength_ = 0;
    std::unique_ptr<ChunkedDecoder> decoder_;
    Status bodyStatus_;
    // Raw chunked bytes kept while nothing has been committed, for the best-effort body of a
    // request whose peer went away inside its first chunk (only while small).
    std::vector<std::uint8_t> rawChunked_;
    bool rawChunkedOverflow_ = false;
    bool continueDue_ = false;
    std::string rejectStatus_;
    bool keepAlive_ = false;
    std::vector<std::uint8_t> leftover_;
};

}  // namespace velmora::http
