// Holds an OvraMutex for its lifetime.
//
// Thread contract: made and destroyed by the same thread.
#pragma once

#include "OvraMutex.h"

namespace ovrasync {

class OVRA_SCOPED_CAPABILITY OvraMutexLocker {
public:
    explicit OvraMutexLocker(OvraMutex& mutex) OVRA_ACQUIRE(mutex)
        : mutex_(mutex)
    {
        mutex_.lock();
    }
    ~OvraMutexLocker() OVRA_RELEASE() { mutex_.unlock(); }
    OvraMutexLocker(const OvraMutexLocker&) = delete;
    OvraMutexLocker& operator=(const OvraMutexLocker&) = delete;

private:
    OvraMutex& mutex_;
};

} // namespace ovrasync

// Every library of ours names it unqualified.
using ovrasync::OvraMutexLocker;
