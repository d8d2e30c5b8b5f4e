// SPDX-License-Identifier: GPL-2.0-or-later
// QelDocBuffer: the one store of document ids that the collector side and
// the index side share. Connections add ids, the scheduler takes them out in
// batches, the reporter reads the totals. Every operation holds the
// process-wide lock (through `lock`) for its whole length. With a journal,
// every id added is appended to it under the same hold of the lock, so both
// keep one order, and the ids of the last run's journal are taken up again
// at the start. Once `limit` ids wait the buffer is full, and the
// connections stop reading (waitForRoom) until fewer than 90% of the limit
// wait: one line says each change. Owned by the driver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "common/QelLock.h"
#include "index/QelDocQueue.h"
#include "kernel/lang/QelMutex.h"
#include "wire/QelCollectorRecord.h"

class QelJournal;
class QelJournalWaiter;

class QelDocBuffer {
 public:
  // `journal` (not owned; null: memory only) outlives the buffer. `limit`:
  // the ids that may wait before the buffer is full (at least 1).
  explicit QelDocBuffer(QelJournal* journal = nullptr, std::uint64_t limit = UINT64_MAX)
      : journal_(journal), limit_(limit > 0 ? limit : 1), resumeAt_(limit_ - limit_ / 10) {}
  virtual ~QelDocBuffer() = default;

  QelDocBuffer(const QelDocBuffer&) = delete;
  QelDocBuffer& operator=(const QelDocBuffer&) = delete;

  // Appends the id and counts it by its kind. Takes the process-wide lock.
  void addDocument(std::int32_t docId, DocKind kind) EXCLUDES(roomMutex_);
  // Adds `count` ids with their kinds, in order, as addDocument would one by
  // one, under one hold of the lock, and returns the journal's position
  // after them (0 without a journal): their OKs may go out once the journal
  // can acknowledge it, and the journal tells `waiter` (may be null) then.
  std::uint64_t addDocuments(const std::int32_t* docIds, const DocKind* kinds, std::size_t count,
                             const std::shared_ptr<QelJournalWaiter>& waiter = nullptr)
      EXCLUDES(roomMutex_);
  // Queues ids taken up from the journal at the start: they wait like any
  // other but count in neither total (the totals count what collectors
  // delivered in this run). Takes the lock.
  void takeUp(const std::int32_t* docIds, std::size_t count) EXCLUDES(roomMutex_);
  // The new total, the changed total and the ids waiting, of one moment.
  // Takes the process-wide lock.
  void retrieveCounters(std::uint32_t& newCount, std::uint32_t& changedCount,
                        std::uint32_t& queued);
  // Moves up to `maxCount` of the oldest ids behind what `target` holds, in
  // their order; nothing when maxCount is 0 or below. Takes the lock.
  void moveDocuments(QelDocQueue& target, std::int32_t maxCount) EXCLUDES(roomMutex_);
  // Puts a batch that was taken out back at the front, in its order, without
  // counting it again; `batch` is empty afterwards. Takes the lock.
  void returnDocuments(QelDocQueue& batch) EXCLUDES(roomMutex_);
  // The index holds the `count` oldest ids that were moved out: the journal
  // marks them consumed. Called without the lock.
  void documentsIndexed(std::uint64_t count);

  QelJournal* journal() const { return journal_; }

  // Waits at most `most` while the buffer is full or the journal has no
  // room (its disk is full or slow): connections stop reading then, and
  // the collectors' sends back up. True when there is room for both. Takes
  // no process-wide lock.
  bool waitForRoom(std::chrono::milliseconds most) EXCLUDES(roomMutex_);
  // Full from the moment `limit` ids wait until fewer than resumeAt() wait.
  bool full() const { return full_.load(std::memory_order_acquire); }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t resumeAt() const { return resumeAt_; }

  // What the metrics show, of one moment; takes the lock as long as
  // retrieveCounters does.
  struct Figures {
    std::uint64_t queued = 0;
    std::uint64_t newTotal = 0, changedTotal = 0, otherTotal = 0;  // never wrap
    double oldestWaitSeconds = 0;  // how long the oldest waiting id has waited
    bool full = false;             // the connections stop reading for the buffer's limit
    std::uint64_t timesFull = 0;   // how often it became full in this run
  };
  Figures figures();

 private:
  QelJournal* const journal_;  // constant after construction
  const std::uint64_t limit_, resumeAt_;
  // The process-wide lock, through this name.
  QelLock lock;
  // State below is guarded by the process-wide lock, through `lock`.
  QelDocQueue queue GUARDED_BY(lock);
  std::uint32_t newCount GUARDED_BY(lock) = 0;      // wraps modulo 2^32
  std::uint32_t changedCount GUARDED_BY(lock) = 0;  // wraps modulo 2^32
  std::uint64_t newTotal_ GUARDED_BY(lock) = 0;
  std::uint64_t changedTotal_ GUARDED_BY(lock) = 0;
  std::uint64_t otherTotal_ GUARDED_BY(lock) = 0;
  // When ids arrived, a mark a second at most: (ids before them, when).
  // The oldest waiting id is the one after all that went out.
  struct Arrival {
    std::uint64_t position;
    std::chrono::steady_clock::time_point when;
  };
  std::deque<Arrival> arrivals_ GUARDED_BY(lock);
  std::uint64_t added_ GUARDED_BY(lock) = 0;    // ids that came in, taken up ones too
  std::uint64_t removed_ GUARDED_BY(lock) = 0;  // ids that went out and were not put back
  void arrived(std::size_t count) REQUIRES(lock);
  void left(std::uint64_t count) REQUIRES(lock);
  // Sets full_ as the ids waiting now ask and says a change.
  void sized() REQUIRES(lock) EXCLUDES(roomMutex_);
  std::uint64_t timesFull_ GUARDED_BY(lock) = 0;
  std::chrono::steady_clock::time_point fullSince_ GUARDED_BY(lock);

  // Set under the process-wide lock; cleared under roomMutex_ too, so that
  // a connection that waits for room is never left waiting.
  std::atomic<bool> full_{false};
  QelMutex roomMutex_;
  QelCondVar room_;
};
