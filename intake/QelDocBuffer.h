// QelDocBuffer: the one store of document ids that the collector side and
// the index side share. Connections add ids, the scheduler takes them out in
// batches, the reporter reads the totals. Every operation holds the
// process-wide lock (through `lock`) for its whole length. With a journal,
// every id added is appended to it under the same hold of the lock, so both
// keep one order, and the ids of the last run's journal are taken up again
// at the start. Owned by the driver.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "common/QelLock.h"
#include "kernel/textsearch/QelDocQueue.h"

class QelJournal;
class QelJournalWaiter;

// The kind of an added id. Any other value is counted in neither total.
enum DocKind : std::uint8_t {
  newDocument = 0,
  changedDocument = 1,
  otherDocument = 2,  // a record of a kind the indexer does not know
};

class QelDocBuffer {
 public:
  // `journal` (not owned; null: memory only) outlives the buffer.
  explicit QelDocBuffer(QelJournal* journal = nullptr) : journal_(journal) {}
  virtual ~QelDocBuffer() = default;

  QelDocBuffer(const QelDocBuffer&) = delete;
  QelDocBuffer& operator=(const QelDocBuffer&) = delete;

  // Appends the id and counts it by its kind. Takes the process-wide lock.
  void addDocument(std::int32_t docId, DocKind kind);
  // Adds `count` ids with their kinds, in order, as addDocument would one by
  // one, under one hold of the lock, and returns the journal's position
  // after them (0 without a journal): their OKs may go out once the journal
  // can acknowledge it, and the journal tells `waiter` (may be null) then.
  std::uint64_t addDocuments(const std::int32_t* docIds, const DocKind* kinds, std::size_t count,
                             const std::shared_ptr<QelJournalWaiter>& waiter = nullptr);
  // Queues ids taken up from the journal at the start: they wait like any
  // other but count in neither total (the totals count what collectors
  // delivered in this run). Takes the lock.
  void takeUp(const std::int32_t* docIds, std::size_t count);
  // The new total, the changed total and the ids waiting, of one moment.
  // Takes the process-wide lock.
  void retrieveCounters(std::uint32_t& newCount, std::uint32_t& changedCount,
                        std::uint32_t& queued);
  // Moves up to `maxCount` of the oldest ids behind what `target` holds, in
  // their order; nothing when maxCount is 0 or below. Takes the lock.
  void moveDocuments(QelDocQueue& target, std::int32_t maxCount);
  // Puts a batch that was taken out back at the front, in its order, without
  // counting it again; `batch` is empty afterwards. Takes the lock.
  void returnDocuments(QelDocQueue& batch);
  // The index holds the `count` oldest ids that were moved out: the journal
  // marks them consumed. Called without the lock.
  void documentsIndexed(std::uint64_t count);

  QelJournal* journal() const { return journal_; }

  // What the metrics show, of one moment; takes the lock as long as
  // retrieveCounters does.
  struct Figures {
    std::uint64_t queued = 0;
    std::uint64_t newTotal = 0, changedTotal = 0, otherTotal = 0;  // never wrap
    double oldestWaitSeconds = 0;  // how long the oldest waiting id has waited
  };
  Figures figures();

 private:
  QelJournal* const journal_;  // constant after construction
  // Guarded by the process-wide lock, through `lock`.
  QelDocQueue queue;
  std::uint32_t newCount = 0;      // wraps modulo 2^32
  std::uint32_t changedCount = 0;  // wraps modulo 2^32
  std::uint64_t newTotal_ = 0, changedTotal_ = 0, otherTotal_ = 0;
  // When ids arrived, a mark a second at most: (ids before them, when).
  // The oldest waiting id is the one after all that went out.
  struct Arrival {
    std::uint64_t position;
    std::chrono::steady_clock::time_point when;
  };
  std::deque<Arrival> arrivals_;
  std::uint64_t added_ = 0;    // ids that came in, taken up ones too
  std::uint64_t removed_ = 0;  // ids that went out and were not put back
  void arrived(std::size_t count);
  void left(std::uint64_t count);
  QelLock lock;
};
