// SPDX-License-Identifier: GPL-2.0-or-later
// Blocking and waiting for the stop signals.
#include "kernel/os/QelOsSignals.h"

#include <pthread.h>
#include <signal.h>

namespace {
// The set shared by blocking and waiting: SIGINT and SIGTERM.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void osBlockStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QelStopSignal osWaitForStopSignal() {
  sigset_t set = stopSignals();
  for (;;) {
    int sig = 0;
    // sigwait only takes signals that are blocked, so osBlockStopSignals must run first. A nonzero
    // return loops to wait again.
    if (::sigwait(&set, &sig) == 0) {
      return sig == SIGINT ? QelStopSignal::interrupt : QelStopSignal::terminate;
    }
  }
}

void osIgnoreInterrupt() {
  struct sigaction sa {};
  // With SIG_IGN, a SIGINT already pending is discarded too.
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}
