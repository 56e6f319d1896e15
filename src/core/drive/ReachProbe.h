#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "core/util/Mutex.h"

namespace velmora::drive {

// While the drive is offline, asks the bucket now and then whether it is back, so the drive
// connects again on its own: saves waiting out their back-off go at once, and the report stops
// saying "offline" although nothing else asked the bucket meanwhile.
//
// `offline` is read every `interval`; while it holds, `ask` runs (on the probe's own thread) and
// says whether the bucket answered; when it did, `back` runs there. `ask` and `back` must be safe
// to call from that thread; `ask` is handed a flag that stop() sets, and must end soon after it
// is set. stop() (and the destructor) wait for the thread.
class ReachProbe {
public:
    using Ask = std::function<bool(const std::atomic<bool>& cancel)>;
    ReachProbe(std::chrono::milliseconds interval, std::function<bool()> offline, Ask ask, std::function<void()> back);
    ~ReachProbe();
    ReachProbe(const ReachProbe&) = delete;
    ReachProbe& operator=(const ReachProbe&) = delete;

    void start() EXCLUDES(mutex_);
    void stop() EXCLUDES(mutex_);

private:
    void run() EXCLUDES(mutex_);

    const std::chrono::milliseconds interval_;
    const std::function<bool()> offline_;
    const Ask ask_;
    const std::function<void()> back_;
    util::Mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::atomic<bool> cancel_{false};
    std::thread thread_;  // the owner's thread starts and joins it
};

}  // namespace velmora::drive
