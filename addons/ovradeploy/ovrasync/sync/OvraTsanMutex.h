// Tells ThreadSanitizer about our own locks. Qt as packaged is not built for
// it, so the atomics inside QMutex and QReadWriteLock are invisible and every
// access they order would read as a race. Builds with OVRA_TSAN=1 (the
// "thread" sanitizer build) call the runtime's mutex annotations around each
// lock operation; all other builds compile these to nothing.
//
// Used only by the lock wrappers in this folder. Thread contract: any thread.
#pragma once

#if defined(OVRA_TSAN) && OVRA_TSAN
#include <sanitizer/tsan_interface.h>

namespace ovrasync {

struct OvraTsanMutex {
    static constexpr unsigned kRead = __tsan_mutex_read_lock;

    static void create(void* lock) { __tsan_mutex_create(lock, 0); }
    static void destroy(void* lock) { __tsan_mutex_destroy(lock, 0); }
    static void preLock(void* lock, unsigned flags) { __tsan_mutex_pre_lock(lock, flags); }
    static void postLock(void* lock, unsigned flags) { __tsan_mutex_post_lock(lock, flags, 0); }
    static void preUnlock(void* lock, unsigned flags) { (void)__tsan_mutex_pre_unlock(lock, flags); }
    static void postUnlock(void* lock, unsigned flags) { __tsan_mutex_post_unlock(lock, flags); }
};

} // namespace ovrasync

#else

namespace ovrasync {

struct OvraTsanMutex {
    static constexpr unsigned kRead = 0;

    static void create(void*) {}
    static void destroy(void*) {}
    static void preLock(void*, unsigned) {}
    static void postLock(void*, unsigned) {}
    static void preUnlock(void*, unsigned) {}
    static void postUnlock(void*, unsigned) {}
};

} // namespace ovrasync

#endif
