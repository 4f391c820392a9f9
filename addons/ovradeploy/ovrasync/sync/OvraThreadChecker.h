// Checks that an object is used on one thread only: the thread of its first
// check, until detach() lets the next check bind it afresh (an object handed
// to another thread before its first use there).
//
// OVRA_CHECK_THREAD(checker) aborts with the function's name when called on
// another thread, in builds with OVRA_THREAD_CHECKS=1: debug builds and the
// sanitizer builds; elsewhere it compiles to nothing. The checker's layout is
// the same in every build, so objects compiled with and without checks can
// meet. For the compiler, the checker is a capability that each check
// asserts: members marked OVRA_GUARDED_BY(checker) may be touched only after
// a check in the same function (or from a function that OVRA_REQUIRES it).
//
// Thread contract: any thread; that is what it checks.
#pragma once

#include "OvraThreadAnnotations.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if !defined(OVRA_THREAD_CHECKS)
#if defined(NDEBUG)
#define OVRA_THREAD_CHECKS 0
#else
#define OVRA_THREAD_CHECKS 1
#endif
#endif

namespace ovrasync {

class OVRA_CAPABILITY("thread") OvraThreadChecker {
public:
    OvraThreadChecker() = default;
    OvraThreadChecker(const OvraThreadChecker&) = delete;
    OvraThreadChecker& operator=(const OvraThreadChecker&) = delete;

    // Whether the calling thread is the bound one, binding it when none is.
    bool onOwnThread() const
    {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id bound{};
        return bound_.compare_exchange_strong(bound, self, std::memory_order_relaxed) || bound == self;
    }

    // Aborts, naming `where`, unless onOwnThread(). Use OVRA_CHECK_THREAD.
    void check(const char* where) const OVRA_ASSERT_CAPABILITY(this)
    {
        if (!onOwnThread()) {
            std::fprintf(stderr, "%s: called on a thread other than the object's own\n", where);
            std::abort();
        }
    }
    // What a check tells the compiler's analysis, without checking.
    void assumeOwnThread() const OVRA_ASSERT_CAPABILITY(this) {}

    // Unbinds: the next check binds to its caller's thread.
    void detach() { bound_.store(std::thread::id{}, std::memory_order_relaxed); }

private:
    mutable std::atomic<std::thread::id> bound_{};
};

#if OVRA_THREAD_CHECKS
#define OVRA_CHECK_THREAD(checker) (checker).check(__func__)
#else
#define OVRA_CHECK_THREAD(checker) (checker).assumeOwnThread()
#endif

} // namespace ovrasync

// Every library of ours names it unqualified.
using ovrasync::OvraThreadChecker;
