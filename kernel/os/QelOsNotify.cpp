// SPDX-License-Identifier: GPL-2.0-or-later
// Service notification through Debian's libsystemd.
#include "kernel/os/QelOsNotify.h"

#include <systemd/sd-daemon.h>

bool osNotify(const std::string& state) { return ::sd_notify(0, state.c_str()) >= 0; }

std::uint64_t osWatchdogMicroseconds() {
  std::uint64_t usec = 0;
  return ::sd_watchdog_enabled(0, &usec) > 0 ? usec : 0;
}
