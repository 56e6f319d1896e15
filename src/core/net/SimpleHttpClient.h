#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Error.h"
#include "core/net/HttpTransport.h"

namespace velmora::net {

// One HTTP exchange with the whole request and response bodies in memory. For the account
// service's small JSON calls.
struct SimpleHttpRequest {
    std::string method = "GET";
    std::string url;  // http or https only
    // Sent as given, in this order. Nothing else is added besides what HTTP itself needs
    // (Host, Content-Length, Accept).
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};                         // sent when non-empty, or whenever the method is POST or PUT
    std::chrono::milliseconds timeout{60'000};  // for the whole exchange, connection included
};

struct SimpleHttpResponse {
    long status = 0;
    // Headers of the final response, names in lower case, values trimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that (lower-case) name, or nullptr.
    const std::string* header(const std::string& lowerCaseName) const;
};

// The transport seen by callers of the account service; tests substitute their own.
// Implementations must be safe for concurrent calls.
class SimpleHttpTransport {
public:
    virtual ~SimpleHttpTransport() = default;
    // Any HTTP status is a response; only a failure to exchange (no connection, time-out, TLS,
    // a malformed URL) is an Error, which keeps curl's domain and text (see CurlError.h).
    [[nodiscard]] virtual Result<SimpleHttpResponse> send(const SimpleHttpRequest& request) = 0;
};

// One exchange at a time over an HttpTransport (by default a CurlHttpTransport of its own, so curl
// is set up in one place for the bucket and the account service): the request body is sent from
// memory, the answer collected whole, compressed answers decoded, the time-out covers the whole
// exchange. Redirects are not followed: a 3xx is returned as the response. Any thread may use it.
class SimpleHttpClient final : public SimpleHttpTransport {
public:
    SimpleHttpClient();
    explicit SimpleHttpClient(std::shared_ptr<HttpTransport> transport);
    [[nodiscard]] Result<SimpleHttpResponse> send(const SimpleHttpRequest& request) override;

    // The process-wide instance.
    static SimpleHttpClient& shared();

private:
    std::shared_ptr<HttpTransport> transport_;
};

}  // namespace velmora::net
