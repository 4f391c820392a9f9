// Holds an OvraReadWriteLock for writing for its lifetime.
//
// Thread contract: made and destroyed by the same thread.
#pragma once

#include "OvraReadWriteLock.h"

class OvraWriteLocker {
public:
    explicit OvraWriteLocker(OvraReadWriteLock& lock)
        : lock_(lock)
    {
        lock_.lockForWrite();
    }
    ~OvraWriteLocker() { lock_.unlock(false); }
    OvraWriteLocker(const OvraWriteLocker&) = delete;
    OvraWriteLocker& operator=(const OvraWriteLocker&) = delete;

private:
    OvraReadWriteLock& lock_;
};
