#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/http/HttpRequest.h"

namespace velmora::http {

// The one way a handler answers a request. Every response carries a "Content-Length" (the body's
// length unless the handler set "Content-Length" itself, spelled exactly so, as for HEAD); other
// spellings of it, and any "Connection" or "Transfer-Encoding" a handler sets, are left out. The
// server decides whether the connection stays open for the next request; when it does not, the
// answer says "Connection: close". A connection answers once: a second answer is ignored.
//
// Calls are made from the request's worker thread. The server's connection hands the answer to
// its I/O threads and returns without waiting for the peer to read it (bytes are copied, a file
// is sent from a duplicate of the descriptor); only a streamed body waits while a few megabytes
// of it are unsent. A peer that stops reading is given up on after a time-out.
class HttpConnection {
public:
    virtual ~HttpConnection() = default;

    // `status` is the code and reason phrase, for example "207 Multi-Status".
    virtual void sendResponse(std::string_view status, const ResponseHeaders& headers,
                              std::span<const std::uint8_t> body) = 0;
    void sendResponse(std::string_view status, const ResponseHeaders& headers = {}, std::string_view body = {}) {
        sendResponse(status, headers,
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    }
    // Answers with `length` bytes of the open file `fd` from `offset`. The caller keeps its
    // descriptor and may close it on return; the bytes are read through a duplicate of it, so the
    // file must not be rewritten in place while it is sent. If the file turns out shorter, the
    // connection is closed early.
    virtual void sendFileResponse(std::string_view status, const ResponseHeaders& headers, int fd,
                                  std::uint64_t offset, std::uint64_t length) = 0;
    // Answers with a body of `length` bytes that the caller then hands over piece by piece with
    // sendBodyPiece, as it produces them. Both return false once the peer is gone (nothing more
    // needs producing). If fewer than `length` bytes were sent when the request ends, the
    // connection closes early and the peer sees a short body.
    virtual bool beginResponse(std::string_view status, const ResponseHeaders& headers, std::uint64_t length) = 0;
    virtual bool sendBodyPiece(std::span<const std::uint8_t> piece) = 0;
    // The next `length` bytes of such a body, from the open file `fd` at `offset`; sent through a
    // duplicate of the descriptor, so those bytes must stay as they are until the answer ends.
    // This one reads them and hands them to sendBodyPiece; a connection that can send from the
    // file itself does so.
    virtual bool sendBodyFileRange(int fd, std::uint64_t offset, std::uint64_t length);
    // Whether an answer has been given.
    virtual bool answered() const = 0;
};

// Renders the head of a response: status line, the headers with Content-Length and Connection
// as described above, and the empty line. `keepOpen`: the connection stays open after the answer.
std::string renderResponseHead(std::string_view status, const ResponseHeaders& headers, std::uint64_t bodyLength,
                               bool keepOpen = false);
// The length a head rendered from `headers` announces for a body of `bodyLength` bytes.
std::uint64_t announcedLength(const ResponseHeaders& headers, std::uint64_t bodyLength);

}  // namespace velmora::http
