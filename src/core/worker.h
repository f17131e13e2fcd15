#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <functional>
#include <utility>

// One detached thread per job, and the one way back to the UI thread.
namespace vek {

// Runs `job` on a new thread that is never joined; the process never waits for it.
void start_worker(std::function<void()> job);

// Number of workers started by start_worker that have not returned yet.
int running_workers();

// Queues `fn` to run on ctx's thread; dropped if ctx is gone by then.
template <class F>
void post(QObject* ctx, F&& fn) {
  QPointer<QObject> guard(ctx);
  QMetaObject::invokeMethod(
      ctx,
      [guard, fn = std::forward<F>(fn)]() mutable {
        if (guard) fn();
      },
      Qt::QueuedConnection);
}

}  // namespace vek
