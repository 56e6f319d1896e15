/*
 * Passes filled buffers from a producer to a consumer that runs on its own thread. push() moves a
 * buffer into queue_, run() takes it out and calls the consumer without holding the lock, and the
 * emptied vector goes to spare_ for a later push() to hand back. One condition variable signals in
 * both directions, and error_ carries a consumer failure back to the producer. finish() has to
 * come last, since closing_ is never reset.
 */
#include "core/util/WriteBehind.h"

namespace velmora {

WriteBehind::WriteBehind(Consumer consumer, std::size_t depth)
    : consumer_(std::move(consumer)), depth_(depth == 0 ? 1 : depth) {}

WriteBehind::~WriteBehind() {
    std::vector<std::uint8_t> none;
    (void)finish(none);
}

Status WriteBehind::push(std::vector<std::uint8_t>& buffer) {
    util::UniqueLock lock(mutex_);
    if (!thread_.joinable() && !closing_) thread_ = std::thread([this] { run(); });
    changed_.wait(lock.native(), [&]() REQUIRES(mutex_) { return error_ || queue_.size() < depth_; });
    if (error_) return *error_;
    queue_.push_back(std::move(buffer));
    buffer.clear();
    if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
    }
    changed_.notify_all();
    return Status::success();
}

Status WriteBehind::finish(std::vector<std::uint8_t>& last) {
    {
        util::LockGuard lock(mutex_);
        if (closing_) return error_ ? Status(*error_) : Status::success();
        if (thread_.joinable()) {
            if (!last.empty() && !error_) queue_.push_back(std::move(last));
            closing_ = true;
            changed_.notify_all();
        } else {
            closing_ = true;
        }
    }
    if (thread_.joinable()) {
        thread_.join();
    } else if (!last.empty()) {
        if (auto status = consumer_(last); !status.ok()) {
            util::LockGuard lock(mutex_);
            error_ = status.error();
        }
    }
    last.clear();
    util::LockGuard lock(mutex_);
    return error_ ? Status(*error_) : Status::success();
}

void WriteBehind::run() {
    for (;;) {
        std::vector<std::uint8_t> buffer;
        {
            util::UniqueLock lock(mutex_);
            changed_.wait(lock.native(), [&]() REQUIRES(mutex_) { return !queue_.empty() || closing_; });
            // Reached with an empty queue only when closing_ is set, so buffers queued before
            // finish() still get to the consumer.
            if (queue_.empty()) return;
            buffer = std::move(queue_.front());
            queue_.pop_front();
        }
        Status status = consumer_(buffer);
        util::LockGuard lock(mutex_);
        if (!status.ok()) {
            error_ = status.error();
            queue_.clear();
            changed_.notify_all();
            return;
        }
        // clear() keeps the capacity, which is what makes a spare worth handing back.
        buffer.clear();
        if (spare_.size() < depth_) spare_.push_back(std::move(buffer));
        changed_.notify_all();
    }
}

}  // namespace velmora
