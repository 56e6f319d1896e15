#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <functional>
#include <utility>

namespace velmora::ui {

// Runs `work` on the thread pool and `then` with its result on the main thread, unless `guard` is
// gone by then. The one way the windows and the status item get slow work (the network, the disk
// cache, outside programs) off the main thread.
template <typename T>
void offMainThread(QObject* guard, std::function<T()> work, std::function<void(T)> then) {
    QPointer<QObject> alive(guard);
    QThreadPool::globalInstance()->start([alive, work = std::move(work), then = std::move(then)] {
        T result = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, then, result = std::move(result)] {
                if (alive) then(result);
            },
            Qt::QueuedConnection);
    });
}

// The same for work without a result.
inline void offMainThread(QObject* guard, std::function<void()> work, std::function<void()> then) {
    offMainThread<bool>(
        guard,
        [work = std::move(work)] {
            work();
            return true;
        },
        [then = std::move(then)](bool) { then(); });
}

}  // namespace velmora::ui
