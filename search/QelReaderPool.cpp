// SPDX-License-Identifier: GPL-2.0-or-later
// QelReaderPool: the free slots under a mutex, a lease waiting on a
// condition until one is given back. A reader is opened outside the mutex.
#include "search/QelReaderPool.h"

#include <algorithm>

QelReaderPool::QelReaderPool(QelIndexSource source, QelReaderLimits limits, unsigned size,
                             QelSearchMetrics& metrics)
    : source_(std::move(source)), limits_(limits), metrics_(metrics) {
  QelMutexLock lock(m_);
  for (unsigned i = 0; i < std::max(1u, size); ++i) free_.push_back(std::make_unique<Slot>());
}

QelReaderPool::Lease QelReaderPool::lease() {
  std::unique_ptr<Slot> slot;
  {
    QelMutexLock lock(m_);
    while (free_.empty()) freed_.wait(m_);
    // The slot given back last: its reader is likely the one with the
    // newest commit and warm caches.
    slot = std::move(free_.back());
    free_.pop_back();
  }
  Lease lease(*this, std::move(slot));
  if (!lease.slot_->reader) {
    // Throws: the lease ends and gives the empty slot back.
    lease.slot_->reader = std::make_unique<QelIndexReader>(source_, limits_);
    lease.slot_->reopensCounted = 0;
  }
  return lease;
}

QelReaderPool::Lease::~Lease() {
  if (!slot_) return;  // moved from
  if (slot_->reader) {
    const std::uint64_t n = slot_->reader->reopens();
    if (n > slot_->reopensCounted) {
      pool_.metrics_.reopens().Increment(static_cast<double>(n - slot_->reopensCounted));
    }
    slot_->reopensCounted = n;
  }
  pool_.giveBack(std::move(slot_));
}

void QelReaderPool::giveBack(std::unique_ptr<Slot> slot) {
  {
    QelMutexLock lock(m_);
    free_.push_back(std::move(slot));
  }
  freed_.notifyOne();
}
