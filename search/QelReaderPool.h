// SPDX-License-Identifier: GPL-2.0-or-later
// QelReaderPool: the readers of one index that the search service's
// connection threads take turns with. Searches at once are bounded by the
// pool's size, not by the connections open: an idle keep-alive connection
// holds a connection thread, never a reader. A reader is made at its first
// lease and kept; one that failed is dropped and made anew. Shared by
// civetweb's worker threads; a reader is used by one thread at a time
// (Xapian objects are not shared between threads).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/lang/QelMutex.h"
#include "search/QelIndexReader.h"
#include "search/QelSearchMetrics.h"

class QelReaderPool {
 public:
  // At most `size` readers of `source` (at least 1); their reopens are
  // counted in `metrics` as each lease ends.
  QelReaderPool(QelIndexSource source, QelReaderLimits limits, unsigned size,
                QelSearchMetrics& metrics);
  QelReaderPool(const QelReaderPool&) = delete;
  QelReaderPool& operator=(const QelReaderPool&) = delete;

  // One reader for one request: back to the pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(std::move(other.slot_)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    QelIndexReader& operator*() { return *slot_->reader; }
    QelIndexReader* operator->() { return slot_->reader.get(); }
    // The reader failed: it is dropped, and the next lease makes a new one.
    void discard() { slot_->reader.reset(); }

   private:
    friend class QelReaderPool;
    struct Slot {
      std::unique_ptr<QelIndexReader> reader;
      std::uint64_t reopensCounted = 0;
    };
    Lease(QelReaderPool& pool, std::unique_ptr<Slot> slot) : pool_(pool), slot_(std::move(slot)) {}
    QelReaderPool& pool_;
    std::unique_ptr<Slot> slot_;
  };

  // Waits until a reader is free, making it when there is none yet. Throws
  // as QelIndexReader's constructor (the slot stays free).
  Lease lease() EXCLUDES(m_);

 private:
  using Slot = Lease::Slot;
  void giveBack(std::unique_ptr<Slot> slot) EXCLUDES(m_);

  const QelIndexSource source_;
  const QelReaderLimits limits_;
  QelSearchMetrics& metrics_;
  QelMutex m_;
  QelCondVar freed_;
  std::vector<std::unique_ptr<Slot>> free_ GUARDED_BY(m_);  // slots not leased
};
