#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/net/HttpTransport.h"

namespace velmora::bridge {

// A transport that passes every request on and says, once, when the bucket is slow: when a request
// without a body has waited `patience` for its answer (its head, when it has a sink). Said again
// only after every request waited less than that in between. Uploads are not watched: their
// bodies take as long as their size and the upload speed say.
//
// Thread-safe like any transport; a thread of its own watches while requests wait.
class SlowBucketWatch final : public net::HttpTransport {
public:
    using Report = std::function<void(const std::string& line)>;
    SlowBucketWatch(std::shared_ptr<net::HttpTransport> inner, std::chrono::milliseconds patience, Report report);
    ~SlowBucketWatch() override;
    SlowBucketWatch(const SlowBucketWatch&) = delete;
    SlowBucketWatch& operator=(const SlowBucketWatch&) = delete;

    [[nodiscard]] Result<net::TransportResponse> send(net::TransportRequest request) override;

private:
    using Clock = std::chrono::steady_clock;
    void answered(std::uint64_t id);
    void watch();

    std::shared_ptr<net::HttpTransport> inner_;
    std::chrono::milliseconds patience_;
    Report report_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Clock::time_point> waiting_;  // request id -> when it was sent
    std::uint64_t nextId_ = 1;
    bool reported_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velmora::bridge
