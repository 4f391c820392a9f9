// Requesting threads for tests: a QThread worker or a plain std::thread that
// runs a QEventLoop. Each runs `body`, then processes its own events until
// `until()` holds, with a bound; the calling thread meanwhile processes its
// events too (it is usually the application thread, where downloads run).
#pragma once

#include "EventLoopWait.h"

#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace ovratest {

enum class ThreadKind { QtWorker, StdThread };

inline const char* toString(ThreadKind kind) { return kind == ThreadKind::QtWorker ? "QThread" : "std::thread"; }

class RequestThread {
public:
    RequestThread(ThreadKind kind, std::function<void()> body, std::function<bool()> until,
                  int timeoutMs = kDefaultWaitMs)
        : body_(std::move(body)), until_(std::move(until)), timeoutMs_(timeoutMs)
    {
        if (kind == ThreadKind::QtWorker) {
            qt_.reset(QThread::create([this] { run(); }));
            qt_->start();
        } else {
            std_ = std::thread([this] { run(); });
        }
    }

    ~RequestThread()
    {
        // The thread's own wait is bounded, so these end.
        join();
        if (qt_)
            qt_->wait();
        if (std_.joinable())
            std_.join();
    }

    // Waits (processing the caller's events) until the thread has finished;
    // false if it did not within the bound.
    bool join(int timeoutMs = kDefaultWaitMs)
    {
        const bool ok = waitUntil([this] { return finished_.load(); }, timeoutMs);
        if (qt_ && ok)
            qt_->wait();
        if (std_.joinable() && ok)
            std_.join();
        return ok;
    }

    // Whether `until()` held before the thread's bound ran out.
    bool satisfied() const { return satisfied_.load(); }
    // The QThread object of the running thread (valid once it started).
    QThread* thread() const { return thread_.load(); }

private:
    void run()
    {
        thread_.store(QThread::currentThread());
        body_();
        satisfied_.store(waitUntil(until_, timeoutMs_));
        finished_.store(true);
    }

    std::function<void()> body_;
    std::function<bool()> until_;
    int timeoutMs_;
    std::unique_ptr<QThread> qt_;
    std::thread std_;
    std::atomic<QThread*> thread_{nullptr};
    std::atomic<bool> satisfied_{false};
    std::atomic<bool> finished_{false};
};

} // namespace ovratest
