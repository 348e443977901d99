// Work for Qt's thread pool whose result comes back to the main thread.
#pragma once

#include <functional>

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

#include "bundle_signature.h"

namespace Launcher {

// Runs `work` on the thread pool and hands its result to `then` on the main
// thread, unless `owner` has gone by then. The pool thread gives back
// OpenSSL's state of the thread as soon as the work is done: a pool thread
// may still be ending while the process exits, and OpenSSL's clean-up at
// exit then met the thread's own, which freed that state a second time or
// left it behind.
template <typename Result>
void offMainThread(QObject* owner, std::function<Result()> work,
                   std::function<void(Result)> then) {
    auto* watcher = new QFutureWatcher<Result>(owner);
    QObject::connect(watcher, &QFutureWatcher<Result>::finished, owner,
                     [watcher, then = std::move(then)] {
                         watcher->deleteLater();
                         then(watcher->result());
                     });
    watcher->setFuture(QtConcurrent::run([work = std::move(work)] {
        Result result = work();
        BundleSigning::releaseThreadState();
        return result;
    }));
}

} // namespace Launcher
