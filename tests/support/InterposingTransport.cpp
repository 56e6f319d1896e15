/*
 * Wraps a transport so that a test can refuse, change, answer or watch requests. The setters and
 * send share one mutex, held only while state is read or changed. The hooks and the inner send run
 * after it is released, so a hook may block or call back into this object.
 */
#include "support/InterposingTransport.h"

#include "core/net/CurlHttpTransport.h"

namespace velmora::test {

InterposingTransport::InterposingTransport(std::shared_ptr<net::HttpTransport> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<net::CurlHttpTransport>()) {}

void InterposingTransport::setBefore(Before before) {
    std::lock_guard lock(mutex_);
    before_ = std::move(before);
}

void InterposingTransport::setAfter(After after) {
    std::lock_guard lock(mutex_);
    after_ = std::move(after);
}

void InterposingTransport::setDown(bool down) {
    std::lock_guard lock(mutex_);
    down_ = down;
}

Result<net::TransportResponse> InterposingTransport::send(net::TransportRequest request) {
    Before before;
    After after;
    {
        std::lock_guard lock(mutex_);
        // Logged ahead of the down check and the hooks, so a refused request counts too, and a URL
        // that `before` rewrites appears as the caller gave it.
        requests_.push_back(request.method + " " + request.url);
        if (down_) return Error{"curl", 7, "Couldn't connect to server"};
        before = before_;
        after = after_;
    }
    if (before) {
        if (auto answer = before(request)) return std::move(*answer);
    }
    auto copy = request;  // the hooks see the request as it was; the inner transport takes it
    copy.body.reset();
    copy.sink = nullptr;
    copy.onHead = nullptr;
    auto result = inner_->send(std::move(request));
    if (after) after(copy, result);
    return result;
}

std::vector<std::string> InterposingTransport::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void InterposingTransport::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace velmora::test
