// Thread rules the compiler checks: clang's thread-safety attributes, under
// names of our own. With clang and -Wthread-safety (-Wthread-safety-beta for
// the lock order) a field read without its lock, a lock taken out of order
// or a function called without the lock it requires is a compile error in
// the CI build that turns these on; every other compiler sees nothing.
//
// The lock wrappers in this folder are the capabilities; classes name the
// lock that guards each field (OVRA_GUARDED_BY) and the order of their locks
// (OVRA_ACQUIRED_AFTER).
#pragma once

#if defined(__clang__)
#define OVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OVRA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock; `kind` names it in diagnostics ("mutex").
#define OVRA_CAPABILITY(kind) OVRA_THREAD_ANNOTATION(capability(kind))
// A type that holds a lock for its lifetime.
#define OVRA_SCOPED_CAPABILITY OVRA_THREAD_ANNOTATION(scoped_lockable)

// A field that may be read only holding `lock` (shared or exclusive) and
// written only holding it exclusively.
#define OVRA_GUARDED_BY(lock) OVRA_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is guarded by `lock`.
#define OVRA_PT_GUARDED_BY(lock) OVRA_THREAD_ANNOTATION(pt_guarded_by(lock))
// This lock is taken only after (before) the ones named.
#define OVRA_ACQUIRED_AFTER(...) OVRA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define OVRA_ACQUIRED_BEFORE(...) OVRA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// Function contracts: the caller holds (must not hold) the locks named.
#define OVRA_REQUIRES(...) OVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OVRA_REQUIRES_SHARED(...) OVRA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define OVRA_EXCLUDES(...) OVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (gives back) the lock named, or `this` when none is.
#define OVRA_ACQUIRE(...) OVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OVRA_ACQUIRE_SHARED(...) OVRA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define OVRA_RELEASE(...) OVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OVRA_RELEASE_SHARED(...) OVRA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// After the function returns, the capability named is held (a check that
// aborts otherwise).
#define OVRA_ASSERT_CAPABILITY(x) OVRA_THREAD_ANNOTATION(assert_capability(x))

// The function returns a reference to the lock named.
#define OVRA_RETURN_CAPABILITY(lock) OVRA_THREAD_ANNOTATION(lock_returned(lock))

// Opts a function out of the analysis; say why where it is used.
#define OVRA_NO_THREAD_SAFETY_ANALYSIS OVRA_THREAD_ANNOTATION(no_thread_safety_analysis)
