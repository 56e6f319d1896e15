#pragma once

#include <memory>
#include <mutex>

#include "core/r2/R2Client.h"

namespace velmora::r2 {

// The bucket client a running drive uses right now. A configuration change replaces it; requests
// already under way keep the client they took and finish on it. Thread-safe; `mutex_` guards
// `client_`.
class R2ClientSlot {
public:
    explicit R2ClientSlot(std::shared_ptr<const R2Client> client) : client_(std::move(client)) {}

    std::shared_ptr<const R2Client> get() const {
        std::lock_guard lock(mutex_);
        return client_;
    }
    void set(std::shared_ptr<const R2Client> client) {
        std::lock_guard lock(mutex_);
        client_ = std::move(client);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const R2Client> client_;
};

}  // namespace velmora::r2
