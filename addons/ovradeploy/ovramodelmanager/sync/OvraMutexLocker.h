// Holds an OvraMutex for its lifetime.
//
// Thread contract: made and destroyed by the same thread.
#pragma once

#include "OvraMutex.h"

class OvraMutexLocker {
public:
    explicit OvraMutexLocker(OvraMutex& mutex)
        : mutex_(mutex)
    {
        mutex_.lock();
    }
    ~OvraMutexLocker() { mutex_.unlock(); }
    OvraMutexLocker(const OvraMutexLocker&) = delete;
    OvraMutexLocker& operator=(const OvraMutexLocker&) = delete;

private:
    OvraMutex& mutex_;
};
