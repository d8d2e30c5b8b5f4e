// SPDX-License-Identifier: GPL-2.0-or-later
// The process-wide recursive lock, and how deep the calling thread holds it.
#include "common/QelLock.h"

#include <cassert>

namespace {

thread_local int held = 0;  // guards the calling thread holds now

}  // namespace

std::recursive_mutex& qelProcessLock() {
  static auto* lock = new std::recursive_mutex;  // never destroyed
  return *lock;
}

bool qelHoldsProcessLock() { return held > 0; }

void QelLock::assertHeld() const { assert(qelHoldsProcessLock()); }

void qelEnterProcessLock() {
  qelProcessLock().lock();
  ++held;
}

void qelLeaveProcessLock() {
  --held;
  qelProcessLock().unlock();
}
