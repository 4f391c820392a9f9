// A QMutex whose lock and unlock ThreadSanitizer sees (see OvraTsanMutex.h);
// exactly a QMutex in every other build. Not recursive.
//
// Thread contract: any thread; lock through OvraMutexLocker, wait through
// OvraWaitCondition.
#pragma once

#include "OvraThreadAnnotations.h"
#include "OvraTsanMutex.h"

#include <QMutex>
#include <QWaitCondition>

namespace ovrasync {

class OVRA_CAPABILITY("mutex") OvraMutex {
public:
    OvraMutex() { ovrasync::OvraTsanMutex::create(this); }
    ~OvraMutex() { ovrasync::OvraTsanMutex::destroy(this); }
    OvraMutex(const OvraMutex&) = delete;
    OvraMutex& operator=(const OvraMutex&) = delete;

    void lock() OVRA_ACQUIRE()
    {
        ovrasync::OvraTsanMutex::preLock(this, 0);
        mutex_.lock();
        ovrasync::OvraTsanMutex::postLock(this, 0);
    }

    void unlock() OVRA_RELEASE()
    {
        ovrasync::OvraTsanMutex::preUnlock(this, 0);
        mutex_.unlock();
        ovrasync::OvraTsanMutex::postUnlock(this, 0);
    }

private:
    friend class OvraWaitCondition;

    // Waits on `condition`, which releases the mutex meanwhile and holds it
    // again on return. Both happen inside QWaitCondition; ThreadSanitizer is
    // told of the release before and of the new hold after.
    void waitOn(QWaitCondition& condition)
    {
        ovrasync::OvraTsanMutex::preUnlock(this, 0);
        ovrasync::OvraTsanMutex::postUnlock(this, 0);
        condition.wait(&mutex_);
        ovrasync::OvraTsanMutex::preLock(this, 0);
        ovrasync::OvraTsanMutex::postLock(this, 0);
    }

    QMutex mutex_;
};

} // namespace ovrasync

// Every library of ours names it unqualified.
using ovrasync::OvraMutex;
