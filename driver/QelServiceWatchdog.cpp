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
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void QelServiceWatchdog::run(std::chrono::microseconds interval) {
  static QelLock probe;  // names nothing but the lock every guard takes
  std::unique_lock<std::mutex> lock(m_);
  while (!stopping_) {
    lock.unlock();
    {
      QelLockGuard guard(probe);  // waits as long as some thread holds the lock
    }
    const bool writerMoves = !journal_ || journal_->writerStalledFor() < interval;
    if (writerMoves) osNotify("WATCHDOG=1");
    lock.lock();
    stop_.wait_for(lock, interval / 2, [this] { return stopping_; });
  }
}
