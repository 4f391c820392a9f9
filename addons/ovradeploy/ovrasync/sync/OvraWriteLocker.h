// Holds an OvraReadWriteLock for writing for its lifetime.
//
// Thread contract: made and destroyed by the same thread.
#pragma once

#include "OvraReadWriteLock.h"

namespace ovrasync {

class OVRA_SCOPED_CAPABILITY OvraWriteLocker {
public:
    explicit OvraWriteLocker(OvraReadWriteLock& lock) OVRA_ACQUIRE(lock)
        : lock_(lock)
    {
        lock_.lockForWrite();
    }
    ~OvraWriteLocker() OVRA_RELEASE() { lock_.unlockWrite(); }
    OvraWriteLocker(const OvraWriteLocker&) = delete;
    OvraWriteLocker& operator=(const OvraWriteLocker&) = delete;

private:
    OvraReadWriteLock& lock_;
};

} // namespace ovrasync

// Every library of ours names it unqualified.
using ovrasync::OvraWriteLocker;
