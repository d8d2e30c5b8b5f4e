// SPDX-License-Identifier: GPL-2.0-or-later
// QelKernelGlobals: process set-up, and the new-handler.
#include "kernel/os/QelKernelGlobals.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <new>

#include "kernel/os/QelOsProcess.h"

QelKernelGlobals::QelKernelGlobals() {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void qelNewHandler() {
  // Nothing here may allocate: the line is a constant, written as it is,
  // and the process ends at once with status 255, never by a signal.
  static const char kLine[] =
      "qelNewHandler: out of memory; the process ends (what was acknowledged is in the journal)\n";
  (void)osWriteStandardOutput(kLine, sizeof kLine - 1);
  std::_Exit(255);
}
