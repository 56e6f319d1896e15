#pragma once

#include "core/http/HttpConnection.h"
#include "core/http/HttpRequest.h"

namespace velmora::http {

// Receives every complete request from the server, on a worker thread, and answers it through
// the connection exactly once. Implementations must be safe for concurrent calls.
class RequestDispatcher {
public:
    virtual ~RequestDispatcher() = default;
    virtual void processRequest(HttpConnection& connection, HttpRequest request) = 0;
    // Whether the request can be answered from this computer alone (no bucket request), so the
    // server runs it apart from requests that may wait for the bucket. A hint, asked on an I/O
    // thread before the request is queued: it must be cheap and never block.
    virtual bool answersLocally(const HttpRequest&) const { return false; }
};

}  // namespace velmora::http
