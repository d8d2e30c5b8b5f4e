// SPDX-License-Identifier: GPL-2.0-or-later
// Clang's thread-safety annotations: what a lock guards and which locks a
// function needs are written where the compiler checks them
// (-Wthread-safety, the QEL_THREAD_SAFETY build). Under other compilers
// every macro is empty. Used by every layer; no state, no threads.
#pragma once

#if defined(__clang__)
#define QEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QEL_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks (a mutex, the process-wide lock).
#define CAPABILITY(x) QEL_THREAD_ANNOTATION(capability(x))
// A guard that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY QEL_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only while the lock is held.
#define GUARDED_BY(x) QEL_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose target is touched only while the lock is held.
#define PT_GUARDED_BY(x) QEL_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock(s) when it calls the function.
#define REQUIRES(...) QEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the lock(s) and returns holding them.
#define ACQUIRE(...) QEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function lets go of the lock(s) it was called with.
#define RELEASE(...) QEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns `result` (a try-lock).
#define TRY_ACQUIRE(...) QEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define EXCLUDES(...) QEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the lock is held, and the analysis
// takes it as held from there on.
#define ASSERT_CAPABILITY(x) QEL_THREAD_ANNOTATION(assert_capability(x))
// The function returns the lock named (for accessors).
#define RETURN_CAPABILITY(x) QEL_THREAD_ANNOTATION(lock_returned(x))
// The analysis does not look inside the function: only for code it cannot
// follow, with a comment that says why it is safe.
#define NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ANNOTATION(no_thread_safety_analysis)
