// Bounded waits for threaded tests: process the calling thread's events until
// a condition holds or the bound passes. Never a fixed sleep.
//
// Works on the application thread, in a QThread and in a plain std::thread
// (the local QEventLoop gives such a thread its event dispatcher).
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace ovratest {

constexpr int kDefaultWaitMs = 20000;

// Runs the calling thread's events until `done()` is true; false when
// `timeoutMs` passed first. Deferred deletions posted meanwhile run too.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = kDefaultWaitMs)
{
    QEventLoop loop;
    QTimer tick; // wakes the wait so that the bound and `done` are re-checked
    tick.start(5);
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// Delivers what is already posted to the calling thread, without waiting.
inline void drainEvents()
{
    for (int i = 0; i < 8; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace ovratest
