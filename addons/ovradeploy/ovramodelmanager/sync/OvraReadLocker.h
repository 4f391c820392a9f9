// Holds an OvraReadWriteLock for reading for its lifetime.
//
// Thread contract: made and destroyed by the same thread.
#pragma once

#include "OvraReadWriteLock.h"

class OvraReadLocker {
public:
    explicit OvraReadLocker(OvraReadWriteLock& lock)
        : lock_(lock)
    {
        lock_.lockForRead();
    }
    ~OvraReadLocker() { lock_.unlock(true); }
    OvraReadLocker(const OvraReadLocker&) = delete;
    OvraReadLocker& operator=(const OvraReadLocker&) = delete;

private:
    OvraReadWriteLock& lock_;
};
