// Holds an OvraReadWriteLock for reading for its lifetime.
//
// Thread contract: made and destroyed by the same thread.
#pragma once

#include "OvraReadWriteLock.h"

namespace ovrasync {

class OVRA_SCOPED_CAPABILITY OvraReadLocker {
public:
    explicit OvraReadLocker(OvraReadWriteLock& lock) OVRA_ACQUIRE_SHARED(lock)
        : lock_(lock)
    {
        lock_.lockForRead();
    }
    ~OvraReadLocker() OVRA_RELEASE() { lock_.unlockRead(); }
    OvraReadLocker(const OvraReadLocker&) = delete;
    OvraReadLocker& operator=(const OvraReadLocker&) = delete;

private:
    OvraReadWriteLock& lock_;
};

} // namespace ovrasync

// Every library of ours names it unqualified.
using ovrasync::OvraReadLocker;
