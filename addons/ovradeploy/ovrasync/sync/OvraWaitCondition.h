// A condition to wait for under an OvraMutex: a QWaitCondition whose waits
// ThreadSanitizer sees as the release and new hold of the mutex they are.
//
// Thread contract: any thread; wait() with the mutex held (through an
// OvraMutexLocker), notify from any thread, with or without it.
#pragma once

#include "OvraMutex.h"
#include "OvraThreadAnnotations.h"

#include <QWaitCondition>

namespace ovrasync {

class OvraWaitCondition {
public:
    OvraWaitCondition() = default;
    OvraWaitCondition(const OvraWaitCondition&) = delete;
    OvraWaitCondition& operator=(const OvraWaitCondition&) = delete;

    // Releases `mutex` until notified (or woken spuriously) and holds it
    // again on return.
    void wait(OvraMutex& mutex) OVRA_REQUIRES(mutex) { mutex.waitOn(condition_); }

    // Waits until `ready()` holds; `ready` runs with the mutex held.
    template <class Ready>
    void wait(OvraMutex& mutex, Ready ready) OVRA_REQUIRES(mutex)
    {
        while (!ready())
            wait(mutex);
    }

    void notifyOne() { condition_.wakeOne(); }
    void notifyAll() { condition_.wakeAll(); }

private:
    QWaitCondition condition_;
};

} // namespace ovrasync

// Every library of ours names it unqualified.
using ovrasync::OvraWaitCondition;
