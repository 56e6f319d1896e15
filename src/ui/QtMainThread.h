#pragma once

#include "app/MainThread.h"

namespace velmora::ui {

// The drive controller's main thread in the desktop application: Qt's event loop. A job is
// posted as a queued invocation on the application object; without one (before it exists or
// after it is gone) the job is dropped. post() from any thread.
class QtMainThread final : public app::MainThread {
public:
    void post(std::function<void()> job) override;
};

}  // namespace velmora::ui
