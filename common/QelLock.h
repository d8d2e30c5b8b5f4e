// SPDX-License-Identifier: GPL-2.0-or-later
// QelLock names a guarded resource; QelLockGuard takes the one process-wide
// recursive lock that stands behind every QelLock, for the guard's lifetime.
// The process-wide lock is made at its first use and never destroyed, so a
// thread may hold it while another thread ends the process. Any thread.
//
// For clang's thread-safety analysis each QelLock is a capability: what a
// QelLock guards is marked GUARDED_BY(it), and a guard on it holds it. (Every
// guard takes the same process-wide lock, so holding a guard on one QelLock
// holds the lock behind all of them; the analysis checks the one named.)
#pragma once

#include <mutex>

#include "kernel/lang/QelThreadAnnotations.h"

// A name for one guarded resource. Holds no state.
class CAPABILITY("process-wide lock") QelLock {
 public:
  QelLock() = default;
  QelLock(const QelLock&) = delete;
  QelLock& operator=(const QelLock&) = delete;

  // Fails (in a debug build) unless the calling thread holds the
  // process-wide lock; tells the analysis that this lock is held.
  void assertHeld() const ASSERT_CAPABILITY(this);
};

// The one lock behind every guard.
std::recursive_mutex& qelProcessLock();
// True when the calling thread holds the process-wide lock through a guard.
bool qelHoldsProcessLock();
// Take and let go of the process-wide lock, counting the calling thread's
// holds; only for QelLockGuard.
void qelEnterProcessLock();
void qelLeaveProcessLock();

// Holds the process-wide lock from construction to destruction, whichever
// QelLock it names. Never copied. A thread that holds it may take it again.
class SCOPED_CAPABILITY QelLockGuard {
 public:
  // The analysis cannot see that the process-wide lock is the QelLock's.
  explicit QelLockGuard([[maybe_unused]] QelLock& lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS {
    qelEnterProcessLock();
  }
  ~QelLockGuard() RELEASE() NO_THREAD_SAFETY_ANALYSIS { qelLeaveProcessLock(); }
  QelLockGuard(const QelLockGuard&) = delete;
  QelLockGuard& operator=(const QelLockGuard&) = delete;
};

// "QelLockGuard(lock);" would make an unnamed guard that locks nothing past
// its own statement; this refuses it at compile time.
#define QelLockGuard(x) static_assert(false, "QelLockGuard needs a name: QelLockGuard guard(lock);")
