// SPDX-License-Identifier: GPL-2.0-or-later
// Telling the service manager (systemd) how the service is: readiness, a
// status line, the watchdog's ping, the stop, more time for a long start.
// When the manager did not start the process with a notification socket
// ($NOTIFY_SOCKET) these do nothing. Any thread may call them.
#pragma once

#include <cstdint>
#include <string>

// Sends `state` ("READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1",
// "EXTEND_TIMEOUT_USEC=..."); lines are separated by "\n". False when it
// could not be sent.
bool osNotify(const std::string& state);
// The watchdog interval the manager asks for ($WATCHDOG_USEC, for this
// process), in microseconds; 0 when there is none.
std::uint64_t osWatchdogMicroseconds();
