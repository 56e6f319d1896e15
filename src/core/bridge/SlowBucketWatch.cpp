/*
 * Times requests on their way to an inner transport and reports a slow spell once. send() notes
 * each bodiless request in waiting_, and answered() removes it when the head or the whole response
 * arrives. The watch() thread sleeps until the oldest entry reaches the patience limit. mutex_
 * guards the map and both flags.
 */
#include "core/bridge/SlowBucketWatch.h"

#include <algorithm>

namespace velmora::bridge {

SlowBucketWatch::SlowBucketWatch(std::shared_ptr<net::HttpTransport> inner, std::chrono::milliseconds patience,
                                 Report report)
    : inner_(std::move(inner)), patience_(patience), report_(std::move(report)) {
    thread_ = std::thread([this] { watch(); });
}

SlowBucketWatch::~SlowBucketWatch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

Result<net::TransportResponse> SlowBucketWatch::send(net::TransportRequest request) {
    if (request.body) return inner_->send(std::move(request));
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        waiting_.emplace(id, Clock::now());
    }
    changed_.notify_all();
    if (request.onHead) {
        // With a sink the clock stops at the head, so a long download does not count as waiting.
        request.onHead = [this, id, onHead = std::move(request.onHead)](const net::TransportResponse& head) {
            answered(id);
            return onHead(head);
        };
    }
    auto response = inner_->send(std::move(request));
    // Covers requests without a sink and those that failed before a head; erasing an id a second
    // time does nothing.
    answered(id);
    return response;
}

void SlowBucketWatch::answered(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
}

void SlowBucketWatch::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (waiting_.empty()) {
            reported_ = false;
            changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            continue;
        }
        auto oldest = std::min_element(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
                          return a.second < b.second;
                      })->second;
        auto now = Clock::now();
        if (now - oldest >= patience_) {
            if (!reported_) {
                reported_ = true;
                // Unlocked during the report, so a slow sink does not block send() or answered().
                // reported_ is already set by then.
                lock.unlock();
                report_("The bucket is slow: a request has waited " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience_).count()) +
                        " seconds for its answer; the drive keeps waiting");
                lock.lock();
            }
            // Again once the slow spell has ended: look every second.
            changed_.wait_for(lock, std::chrono::seconds(1));
        } else {
            reported_ = false;
            // With a patience of 10 seconds and an oldest request sent 4 seconds ago, this sleeps
            // up to 6 seconds.
            changed_.wait_until(lock, oldest + patience_);
        }
    }
}

}  // namespace velmora::bridge
