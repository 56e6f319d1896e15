#pragma once

#include <memory>

#include "core/r2/R2Client.h"
#include "core/util/Mutex.h"

namespace velmora::r2 {

// The bucket client a running drive uses right now. A configuration change replaces it; requests
// already under way keep the client they took and finish on it. Thread-safe.
class R2ClientSlot {
public:
    explicit R2ClientSlot(std::shared_ptr<const R2Client> client) : client_(std::move(client)) {}

    std::shared_ptr<const R2Client> get() const EXCLUDES(mutex_) {
        util::LockGuard lock(mutex_);
        return client_;
    }
    void set(std::shared_ptr<const R2Client> client) EXCLUDES(mutex_) {
        util::LockGuard lock(mutex_);
        client_ = std::move(client);
    }

private:
    mutable util::Mutex mutex_;
    std::shared_ptr<const R2Client> client_ GUARDED_BY(mutex_);
};

}  // namespace velmora::r2
