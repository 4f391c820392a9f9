// A package's cross-process lock (QLockFile), taken without blocking the
// event loop: try, and try again on a timer until a bound passes.
//
// A lock left by a process that died is taken over (QLockFile checks the
// owner's pid); one held by a live process is waited for, however long it
// has been held. Thread contract: create, use and delete on one thread with
// an event loop; the callback comes there, once per acquire().
#pragma once

#include "RepositoryGlobal.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLockFile;
class QTimer;

namespace ovrarepo {

class OVRAREPO_API PackageLock : public QObject {
    Q_OBJECT
public:
    enum class Outcome : int { Locked = 0, TimedOut = 1, Failed = 2 };
    using DoneFn = std::function<void(Outcome)>;

    PackageLock(const QString& path, int timeoutMs, QObject* parent = nullptr);
    ~PackageLock() override; // releases

    void acquire(DoneFn done);
    void release();
    bool isLocked() const;

private:
    void attempt();

    std::unique_ptr<QLockFile> lock_;
    QTimer* retry_ = nullptr;
    QElapsedTimer waited_;
    int timeoutMs_;
    DoneFn done_;
};

} // namespace ovrarepo
