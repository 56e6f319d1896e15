/*
 * Hands jobs to Qt's event loop, so post() returns before the job runs, even when called on the
 * main thread.
 */
#include "ui/QtMainThread.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace velmora::ui {

void QtMainThread::post(std::function<void()> job) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    QMetaObject::invokeMethod(application, [job = std::move(job)] { job(); }, Qt::QueuedConnection);
}

}  // namespace velmora::ui
