// Work for Qt's thread pool whose result comes back to the main thread.
#pragma once

#include <functional>

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

namespace Launcher {

// Runs `work` on the thread pool and hands its result to `then` on the main
// thread, unless `owner` has gone by then.
template <typename Result>
void offMainThread(QObject* owner, std::function<Result()> work,
                   std::function<void(Result)> then) {
    auto* watcher = new QFutureWatcher<Result>(owner);
    QObject::connect(watcher, &QFutureWatcher<Result>::finished, owner,
                     [watcher, then = std::move(then)] {
                         watcher->deleteLater();
                         then(watcher->result());
                     });
    watcher->setFuture(QtConcurrent::run(std::move(work)));
}

} // namespace Launcher
