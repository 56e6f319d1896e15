#pragma once

#include <functional>

namespace velmora::app {

// The thread that owns the drive controller. Jobs posted here run one at a time, in the order
// posted, on that thread. The command line drives it with a MainThreadQueue; the desktop
// application with its event loop (a queued invocation).
//
// post() may be called from any thread, including the main thread itself (the job then runs
// after the current one). A job posted after the loop has ended is dropped without running.
class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> job) = 0;
};

}  // namespace velmora::app
