// A QReadWriteLock whose locks and unlocks ThreadSanitizer sees (see
// OvraTsanMutex.h); exactly a QReadWriteLock in every other build. Not
// recursive: a thread holding it must not lock it again in either mode.
//
// Thread contract: any thread; lock through OvraReadLocker / OvraWriteLocker.
#pragma once

#include "OvraThreadAnnotations.h"
#include "OvraTsanMutex.h"

#include <QReadWriteLock>

namespace ovrasync {

class OVRA_CAPABILITY("mutex") OvraReadWriteLock {
public:
    OvraReadWriteLock() { ovrasync::OvraTsanMutex::create(this); }
    ~OvraReadWriteLock() { ovrasync::OvraTsanMutex::destroy(this); }
    OvraReadWriteLock(const OvraReadWriteLock&) = delete;
    OvraReadWriteLock& operator=(const OvraReadWriteLock&) = delete;

    void lockForRead() OVRA_ACQUIRE_SHARED()
    {
        ovrasync::OvraTsanMutex::preLock(this, ovrasync::OvraTsanMutex::kRead);
        lock_.lockForRead();
        ovrasync::OvraTsanMutex::postLock(this, ovrasync::OvraTsanMutex::kRead);
    }

    void lockForWrite() OVRA_ACQUIRE()
    {
        ovrasync::OvraTsanMutex::preLock(this, 0);
        lock_.lockForWrite();
        ovrasync::OvraTsanMutex::postLock(this, 0);
    }

    // Ends a read hold, or a write hold. QReadWriteLock itself knows which,
    // but both annotations (the compiler's and ThreadSanitizer's) must say so.
    void unlockRead() OVRA_RELEASE_SHARED() { unlock(ovrasync::OvraTsanMutex::kRead); }
    void unlockWrite() OVRA_RELEASE() { unlock(0u); }

private:
    void unlock(unsigned flags)
    {
        ovrasync::OvraTsanMutex::preUnlock(this, flags);
        lock_.unlock();
        ovrasync::OvraTsanMutex::postUnlock(this, flags);
    }

    QReadWriteLock lock_;
};

} // namespace ovrasync

// Every library of ours names it unqualified.
using ovrasync::OvraReadWriteLock;
