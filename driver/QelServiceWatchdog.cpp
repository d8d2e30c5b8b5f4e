// SPDX-License-Identifier: GPL-2.0-or-later
// QelServiceWatchdog: pings that prove the lock and the journal move.
#include "driver/QelServiceWatchdog.h"

#include "common/QelLock.h"
#include "journal/QelJournal.h"
#include "kernel/os/QelOsNotify.h"

QelServiceWatchdog::QelServiceWatchdog(const QelJournal* journal) : journal_(journal) {
  const std::uint64_t usec = osWatchdogMicroseconds();
  if (usec == 0) return;
  thread_ = std::thread([this, usec] { run(std::chrono::microseconds(usec)); });
}

QelServiceWatchdog::~QelServiceWatchdog() {
  {
    QelMutexLock lock(m_);
    stopping_ = true;
  }
  stop_.notifyAll();
  if (thread_.joinable()) thread_.join();
}

void QelServiceWatchdog::run(std::chrono::microseconds interval) {
  static QelLock probe;  // names nothing but the lock every guard takes
  QelMutexLock lock(m_);
  while (!stopping_) {
    m_.unlock();
    {
      QelLockGuard guard(probe);  // waits as long as some thread holds the lock
    }
    const bool writerMoves = !journal_ || journal_->writerStalledFor() < interval;
    if (writerMoves) osNotify("WATCHDOG=1");
    m_.lock();
    const auto deadline = std::chrono::steady_clock::now() + interval / 2;
    while (!stopping_) {
      if (!stop_.waitUntil(m_, deadline)) break;  // half the interval passed
    }
  }
}
