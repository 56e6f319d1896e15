#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/net/HttpTransport.h"

namespace velmora::test {

// A real transport with hooks around each request, for faults the real bucket would not make on
// cue: `before` may change the request or answer instead of the bucket (for example a transport
// error while "the bucket is down"); `after` runs once the real answer arrived and before the
// caller gets it (a gate that
// holds a finished download, or another device's change slipped in between two requests).
// Records the method and URL of every request. Thread-safe.
class InterposingTransport final : public net::HttpTransport {
public:
    using Before = std::function<std::optional<Result<net::TransportResponse>>(net::TransportRequest&)>;
    using After = std::function<void(const net::TransportRequest&, const Result<net::TransportResponse>&)>;

    explicit InterposingTransport(std::shared_ptr<net::HttpTransport> inner = nullptr);

    void setBefore(Before before);
    void setAfter(After after);
    // While down, every request fails as if the bucket could not be reached.
    void setDown(bool down);

    [[nodiscard]] Result<net::TransportResponse> send(net::TransportRequest request) override;

    // "METHOD url" of every request so far; clear() forgets them.
    std::vector<std::string> requests() const;
    void clear();

private:
    std::shared_ptr<net::HttpTransport> inner_;
    mutable std::mutex mutex_;
    Before before_;
    After after_;
    bool down_ = false;
    std::vector<std::string> requests_;
};

}  // namespace velmora::test
