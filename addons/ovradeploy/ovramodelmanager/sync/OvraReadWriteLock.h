// A QReadWriteLock whose locks and unlocks ThreadSanitizer sees (see
// OvraTsanMutex.h); exactly a QReadWriteLock in every other build. Not
// recursive: a thread holding it must not lock it again in either mode.
//
// Thread contract: any thread; lock through OvraReadLocker / OvraWriteLocker.
#pragma once

#include "OvraTsanMutex.h"

#include <QReadWriteLock>

class OvraReadWriteLock {
public:
    OvraReadWriteLock() { ovrasync::OvraTsanMutex::create(this); }
    ~OvraReadWriteLock() { ovrasync::OvraTsanMutex::destroy(this); }
    OvraReadWriteLock(const OvraReadWriteLock&) = delete;
    OvraReadWriteLock& operator=(const OvraReadWriteLock&) = delete;

    void lockForRead()
    {
        ovrasync::OvraTsanMutex::preLock(this, ovrasync::OvraTsanMutex::kRead);
        lock_.lockForRead();
        ovrasync::OvraTsanMutex::postLock(this, ovrasync::OvraTsanMutex::kRead);
    }

    void lockForWrite()
    {
        ovrasync::OvraTsanMutex::preLock(this, 0);
        lock_.lockForWrite();
        ovrasync::OvraTsanMutex::postLock(this, 0);
    }

    // `read`: whether the hold being ended is a read hold. QReadWriteLock
    // itself knows, but the annotation must say so.
    void unlock(bool read)
    {
        const unsigned flags = read ? ovrasync::OvraTsanMutex::kRead : 0u;
        ovrasync::OvraTsanMutex::preUnlock(this, flags);
        lock_.unlock();
        ovrasync::OvraTsanMutex::postUnlock(this, flags);
    }

private:
    QReadWriteLock lock_;
};
