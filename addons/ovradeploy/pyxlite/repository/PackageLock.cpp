/*
 * Takes a lock file without blocking by trying once at once and then again from a single-shot
 * timer. acquire() stores the callback and starts the clock, and attempt() either reports an
 * outcome or sets the timer for another try. A stored callback means a request is pending, so
 * release() clears it as well as stopping the timer.
 */
#include "PackageLock.h"

#include <QLockFile>
#include <QTimer>

namespace ovrarepo {
namespace {
// With a bound of 250 ms the tries come at about 0, 100, 200 and 300 ms, and the last one reports
// TimedOut.
constexpr int kRetryMs = 100;
}

PackageLock::PackageLock(const QString& path, int timeoutMs, QObject* parent)
    : QObject(parent), lock_(std::make_unique<QLockFile>(path)), timeoutMs_(timeoutMs)
{
    // Never stale by age: an install may take longer than any fixed time.
    lock_->setStaleLockTime(0);
    retry_ = new QTimer(this);
    retry_->setSingleShot(true);
    connect(retry_, &QTimer::timeout, this, &PackageLock::attempt);
}

PackageLock::~PackageLock() { release(); }

bool PackageLock::isLocked() const { return lock_->isLocked(); }

void PackageLock::acquire(DoneFn done)
{
    done_ = std::move(done);
    waited_.start();
    // The first try runs inside this call, so the callback may come before acquire() returns.
    attempt();
}

void PackageLock::release()
{
    retry_->stop();
    done_ = nullptr;
    if (lock_->isLocked())
        lock_->unlock();
}

void PackageLock::attempt()
{
    if (!done_)
        return;
    Outcome outcome;
    // A zero wait makes tryLock() return at once instead of holding up the event loop.
    if (lock_->tryLock(0)) {
        outcome = Outcome::Locked;
    } else if (lock_->error() != QLockFile::LockFailedError) {
        // LockFailedError means that another holder has the lock; other errors, such as missing
        // permission, would not pass by waiting.
        outcome = Outcome::Failed;
    } else if (waited_.elapsed() >= timeoutMs_) {
        // The bound is tested after a try, so even a timeout of 0 gives one real attempt.
        outcome = Outcome::TimedOut;
    } else {
        retry_->start(kRetryMs);
        return;
    }
    // The member is emptied before the call, so the callback can start another acquire() without
    // its new callback being cleared here.
    DoneFn done = std::move(done_);
    done_ = nullptr;
    done(outcome);
}

} // namespace ovrarepo
