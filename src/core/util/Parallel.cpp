/*
 * Spreads numbered steps over short-lived threads that draw the next index from a shared counter,
 * so a slow step holds up only its own thread.
 */
#include "core/util/Parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::util {

std::optional<Error> runAtOnce(std::size_t count, std::size_t width, const std::function<Status(std::size_t)>& step) {
    std::atomic<std::size_t> next{0};
    std::mutex failureMutex;
    std::optional<Error> failure;
    auto worker = [&] {
        for (;;) {
            {
                std::lock_guard lock(failureMutex);
                if (failure) return;
            }
            const std::size_t i = next++;
            if (i >= count) return;
            if (auto done = step(i); !done.ok()) {
                std::lock_guard lock(failureMutex);
                // Steps already running when one fails still finish; their errors are dropped.
                if (!failure) failure = done.error();
            }
        }
    };
    std::vector<std::thread> helpers;
    // The caller is a worker too: width 4 and count 10 start 3 helpers, width 1 starts none.
    for (std::size_t i = 1; i < std::min(width, count); ++i) helpers.emplace_back(worker);
    worker();
    for (auto& helper : helpers) helper.join();
    return failure;
}

}  // namespace velmora::util
