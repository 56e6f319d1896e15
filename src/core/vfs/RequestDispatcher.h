#pragma once

#include "core/vfs/HttpConnection.h"
#include "core/vfs/HttpRequest.h"

namespace velmora::vfs {

// Receives every complete request from the server, on a worker thread, and answers it through
// the connection exactly once. Implementations must be safe for concurrent calls.
class RequestDispatcher {
public:
    virtual ~RequestDispatcher() = default;
    virtual void processRequest(HttpConnection& connection, HttpRequest request) = 0;
};

}  // namespace velmora::vfs
