// A QMutex whose lock and unlock ThreadSanitizer sees (see OvraTsanMutex.h);
// exactly a QMutex in every other build. Not recursive.
//
// Thread contract: any thread; lock through OvraMutexLocker.
#pragma once

#include "OvraTsanMutex.h"

#include <QMutex>

class OvraMutex {
public:
    OvraMutex() { ovrasync::OvraTsanMutex::create(this); }
    ~OvraMutex() { ovrasync::OvraTsanMutex::destroy(this); }
    OvraMutex(const OvraMutex&) = delete;
    OvraMutex& operator=(const OvraMutex&) = delete;

    void lock()
    {
        ovrasync::OvraTsanMutex::preLock(this, 0);
        mutex_.lock();
        ovrasync::OvraTsanMutex::postLock(this, 0);
    }

    void unlock()
    {
        ovrasync::OvraTsanMutex::preUnlock(this, 0);
        mutex_.unlock();
        ovrasync::OvraTsanMutex::postUnlock(this, 0);
    }

private:
    QMutex mutex_;
};
