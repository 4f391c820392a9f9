// A QMutex whose lock and unlock ThreadSanitizer sees (see OvraTsanMutex.h);
// exactly a QMutex in every other build. Not recursive.
//
// Thread contract: any thread; lock through OvraMutexLocker.
#pragma once

#include "OvraThreadAnnotations.h"
#include "OvraTsanMutex.h"

#include <QMutex>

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
    QMutex mutex_;
};
