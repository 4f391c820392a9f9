// A package's cross-process lock (QLockFile), taken without blocking the
// event loop: try, and try again on a timer until a bound passes.
//
// A lock left by a process that died is taken over (QLockFile checks the
// owner's pid); one held by a live process is waited for, however long it
// has been held. A lock file that is empty or does not read as a lock, older
// than a short grace and not held by anyone, is abandoned: a process died
// between creating it and writing its pid (or the disk was full), and it is
// removed before the next attempt. Every user of a package lock takes it
// through this class (lockFile, tryLockNow, lockWithin), so that they agree
// on what is stale.
//
// Thread contract: create, use and delete an object on one thread with an
// event loop; the callback comes there, once per acquire(). Each attempt
// runs on a short-lived thread of its own (QLockFile syncs the new file to
// disk), joined before the answer is used, by release() and on deletion.
// The static functions: any thread.
#pragma once

#include "RepositoryGlobal.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <thread>

class QLockFile;
class QTimer;

namespace ovrarepo {

class PackageLock : public QObject {
    Q_OBJECT
public:
    enum class Outcome : int { Locked = 0, TimedOut = 1, Failed = 2 };
    using DoneFn = std::function<void(Outcome)>;

    // How long a lock file may stay empty or unreadable before it counts as
    // abandoned: its creator writes its pid right after creating it.
    static constexpr qint64 kAbandonedGraceMs = 10000;

    PackageLock(const QString& path, int timeoutMs, QObject* parent = nullptr);
    ~PackageLock() override; // releases

    void acquire(DoneFn done);
    void release();
    bool isLocked() const;

    // A QLockFile for `path` that is stale only when its owner died, never
    // by age: an install may take longer than any fixed time.
    [[nodiscard]] static std::unique_ptr<QLockFile> lockFile(const QString& path);
    // One attempt without waiting on `lock`, made by lockFile(`path`);
    // removes an abandoned lock file first.
    [[nodiscard]] static bool tryLockNow(QLockFile& lock, const QString& path);
    // Attempts until `timeoutMs` has passed, sleeping between attempts; for
    // synchronous callers without an event loop.
    [[nodiscard]] static bool lockWithin(QLockFile& lock, const QString& path, int timeoutMs);

    // Removes `path` when it is an abandoned lock file (see above) older than
    // `graceMs`; true when it did.
    static bool removeIfAbandoned(const QString& path, qint64 graceMs);

private:
    void attempt();
    void attempted(bool locked, int error);
    void joinAttempt();

    QString path_;
    std::unique_ptr<QLockFile> lock_;
    QTimer* retry_ = nullptr;
    QElapsedTimer waited_;
    int timeoutMs_;
    DoneFn done_;
    std::thread attempt_;
};

} // namespace ovrarepo
