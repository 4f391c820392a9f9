/*
 * Takes a lock file without blocking: acquire() starts the clock and an attempt on a worker
 * thread, whose answer is queued back to attempted(), which calls the callback or starts the retry
 * timer. A non-null done_ marks a request as active; release() clears it, so a late answer only
 * gives the lock back. lockWithin() retries synchronously instead, on the caller's own lock.
 */
#include "PackageLock.h"

#include <QFileInfo>
#include <QLockFile>
#include <QThread>
#include <QTimer>

namespace ovrarepo {
namespace {
constexpr int kRetryMs = 100;
}

PackageLock::PackageLock(const QString& path, int timeoutMs, QObject* parent)
    : QObject(parent), path_(path), lock_(lockFile(path)), timeoutMs_(timeoutMs)
{
    retry_ = new QTimer(this);
    retry_->setSingleShot(true);
    connect(retry_, &QTimer::timeout, this, &PackageLock::attempt);
}

PackageLock::~PackageLock()
{
    joinAttempt();
    release();
}

void PackageLock::joinAttempt()
{
    if (attempt_.joinable())
        attempt_.join();
}

bool PackageLock::isLocked() const { return lock_->isLocked(); }

std::unique_ptr<QLockFile> PackageLock::lockFile(const QString& path)
{
    auto lock = std::make_unique<QLockFile>(path);
    // Zero turns off staleness by age; Qt's default is 30 seconds.
    lock->setStaleLockTime(0);
    return lock;
}

bool PackageLock::tryLockNow(QLockFile& lock, const QString& path)
{
    // Returning here keeps the cleanup below away from a file this lock itself holds.
    if (lock.isLocked())
        return true;
    removeIfAbandoned(path, kAbandonedGraceMs);
    return lock.tryLock(0);
}

bool PackageLock::lockWithin(QLockFile& lock, const QString& path, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (tryLockNow(lock, path))
            return true;
        // Only LockFailedError means another holder; waiting would not cure other errors.
        if (lock.error() != QLockFile::LockFailedError || waited.elapsed() >= timeoutMs)
            return false;
        // With 250 ms allowed, sleeps about 100, 100 and 50. The lower bound keeps a just-passed
        // deadline from becoming a huge unsigned sleep.
        QThread::msleep(static_cast<unsigned long>(qBound<qint64>(1, timeoutMs - waited.elapsed(), kRetryMs)));
    }
}

void PackageLock::acquire(DoneFn done)
{
    done_ = std::move(done);
    waited_.start();
    attempt();
}

void PackageLock::release()
{
    retry_->stop();
    done_ = nullptr;
    joinAttempt(); // an attempt under way may yet take the lock
    if (lock_->isLocked())
        lock_->unlock();
}

void PackageLock::attempt()
{
    // Still joinable means an attempt is running or its answer is not yet handled.
    if (!done_ || attempt_.joinable())
        return;
    // QLockFile syncs a new lock file to disk, which takes long while the
    // disk is busy (hundreds of ms behind a large download): each attempt
    // runs on a short-lived thread, and its answer comes back here.
    attempt_ = std::thread([this] {
        const bool locked = tryLockNow(*lock_, path_);
        const QLockFile::LockError error = lock_->error();
        QMetaObject::invokeMethod(
            this,
            [this, locked, error] {
                joinAttempt();
                attempted(locked, static_cast<int>(error));
            },
            Qt::QueuedConnection);
    });
}

void PackageLock::attempted(bool locked, int error)
{
    if (!done_) {
        // Released meanwhile.
        if (lock_->isLocked())
            lock_->unlock();
        return;
    }
    Outcome outcome;
    if (locked) {
        outcome = Outcome::Locked;
    } else if (static_cast<QLockFile::LockError>(error) != QLockFile::LockFailedError) {
        outcome = Outcome::Failed;
    } else if (waited_.elapsed() >= timeoutMs_) {
        outcome = Outcome::TimedOut;
    } else {
        // The bound is checked only after an attempt: with 250 ms, tries near 0, 100, 200 and 300
        // end in TimedOut at about 300.
        retry_->start(kRetryMs);
        return;
    }
    // Cleared before the call, so that the callback can itself call acquire().
    DoneFn done = std::move(done_);
    done_ = nullptr;
    done(outcome);
}

} // namespace ovrarepo
