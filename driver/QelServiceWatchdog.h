// SPDX-License-Identifier: GPL-2.0-or-later
// QelServiceWatchdog: the watchdog's ping to the service manager. A thread
// of its own sends WATCHDOG=1 at half the interval the manager asks for,
// but only after it has taken the process-wide lock and found the journal's
// writer not stuck: every connection, the scheduler, the reporter and the
// console wait on that lock, and every OK waits on the writer, so when
// either stalls for a whole interval the service is stuck, the ping stops
// and the manager restarts the service. Owned by the driver, from the
// moment the service is ready until the end of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "kernel/lang/QelMutex.h"

class QelJournal;

class QelServiceWatchdog {
 public:
  // Starts pinging when the manager asks for a watchdog (else does
  // nothing). `journal` may be null.
  explicit QelServiceWatchdog(const QelJournal* journal);
  // Stops the pings and waits for the thread.
  ~QelServiceWatchdog();

  QelServiceWatchdog(const QelServiceWatchdog&) = delete;
  QelServiceWatchdog& operator=(const QelServiceWatchdog&) = delete;

 private:
  void run(std::chrono::microseconds interval) EXCLUDES(m_);

  const QelJournal* const journal_;
  QelMutex m_;
  QelCondVar stop_;
  bool stopping_ GUARDED_BY(m_) = false;
  std::thread thread_;
};
