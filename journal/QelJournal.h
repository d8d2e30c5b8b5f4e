// SPDX-License-Identifier: GPL-2.0-or-later
// QelJournal: the durable record of the ids that collectors delivered, so
// that an OK is a promise. Every accepted record is appended here under the
// same hold of the process-wide lock that adds it to the document buffer, so
// both keep one order; one writer thread of the journal's own makes what was
// appended durable with one write and one fdatasync (group commit), and the
// connections that wait for it send their OKs. When the index has taken a
// batch, the journal marks that many records consumed and removes the
// segments below that position. At start the driver takes every record after
// it into the buffer again (replay).
//
// Owned by the driver, which makes it before the buffer and closes it after
// the workers have ended. append and acknowledgeable are called by the
// connections (append under the process-wide lock), consumed by the
// scheduler, replay and close by the driver; every call is thread-safe.
// Whoever appends records that wait for their OKs may name a waiter with
// them: the writer tells it on its own thread, right after the round that
// made the records acknowledgeable, so that the OKs go out without waking
// anyone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/config/QelConfiguration.h"
#include "kernel/lang/QelMutex.h"
#include "kernel/os/QelFile.h"

// $QEL_HOME/journal/<webspace>. Throws QelExcJournalUnusable when the name
// cannot be a folder's.
std::string qelJournalFolder(const std::string& webspaceName);

// What waits for records it appended: told on the journal's writer thread,
// once after the round that made them acknowledgeable. It must never wait
// (every collector's next sync waits for it), and it is shared: the writer
// holds it until that round is over, however long the appender lives.
class QelJournalWaiter {
 public:
  virtual ~QelJournalWaiter() = default;
  // Every record before `position` may be acknowledged now.
  virtual void acknowledgeable(std::uint64_t position) = 0;
};

class QelJournal {
 public:
  // Opens the journal in `folder`, making it when missing, and takes its
  // lock. Throws QelExcJournalInUse when another process holds it and
  // QelExcJournalUnusable when the folder cannot be made or opened. `mode`
  // is fsync or write.
  QelJournal(std::string folder, QelJournalMode mode);
  // Closes it, when close was not called.
  ~QelJournal();

  QelJournal(const QelJournal&) = delete;
  QelJournal& operator=(const QelJournal&) = delete;

  struct TakenUp {
    std::uint64_t records = 0;  // handed to `take`
    double seconds = 0;
    std::uint64_t tornBytes = 0;  // cut from the end of the last segment
    std::string tornSegment;
    bool checkpointDamaged = false;  // so every record was taken up
  };
  using Take =
      std::function<void(const std::int32_t* ids, const std::uint8_t* kinds, std::size_t count)>;
  // Hands every record after the consumed position to `take`, in order
  // (kinds 0 new, 1 changed, 2 other), cuts a torn last frame, and starts
  // the writer. Throws QelExcJournalDamaged naming the file, the offset and
  // how many intact records follow when a frame in the middle is damaged.
  // Called once, before the first append.
  TakenUp replay(const Take& take);

  // Queues `count` records to be written and returns the position after the
  // last of them. Takes no file system call; called under the process-wide
  // lock, in the order of the buffer. `waiter` (may be null) is told once
  // the records may be acknowledged.
  std::uint64_t append(const std::int32_t* ids, const std::uint8_t* kinds, std::size_t count,
                       const std::shared_ptr<QelJournalWaiter>& waiter = nullptr) EXCLUDES(m_);
  // Every record before this position may be acknowledged.
  std::uint64_t acknowledgeable() const { return acknowledgeable_.load(std::memory_order_acquire); }
  // Waits at most `most` until `position` may be acknowledged; true then.
  bool waitAcknowledgeable(std::uint64_t position, std::chrono::milliseconds most) EXCLUDES(m_);
  // Waits at most `most` while too many records wait to be written (the
  // disk is full or slow): connections stop reading then. True when there
  // is room.
  bool waitForRoom(std::chrono::milliseconds most) EXCLUDES(m_);
  // True while too many records wait to be written, as last seen.
  bool full() const { return full_.load(std::memory_order_relaxed); }

  // The index holds `count` more records, the oldest first: saves the new
  // consumed position (write, sync, rename, folder sync) and removes the
  // segments below it. A failure is reported and the position saved with the
  // next call; it never throws.
  void consumed(std::uint64_t count) EXCLUDES(m_);

  // Writes and syncs everything appended and stops the writer. When the
  // disk stays full for `patience`, gives up and returns how many records
  // were never written (none of them was acknowledged).
  std::uint64_t close(std::chrono::seconds patience = std::chrono::seconds(10)) EXCLUDES(m_);

  const std::string& folder() const { return folder_; }
  QelJournalMode mode() const { return mode_; }
  // Records appended and not yet consumed.
  std::uint64_t waiting() const EXCLUDES(m_);
  // Bytes of the journal's segments on disk.
  std::uint64_t bytesOnDisk() const EXCLUDES(m_);
  // How long the writer has had records to write without finishing a round
  // (a write, a sync, or a retry after a full disk): zero when it is idle.
  // A writer stuck in a system call for good stalls the service.
  std::chrono::steady_clock::duration writerStalledFor() const EXCLUDES(m_);
  // How long each group commit's fdatasync took, in seconds, for those who
  // want to watch it; called on the writer thread.
  void onSync(std::function<void(double)> observer) { syncObserver_ = std::move(observer); }

  // Where the time of an acknowledged burst went, in seconds: from its
  // append to the start of the sync that covered it (`queued`; in write
  // mode, of the write), that sync (`sync`), and from its end to the send
  // of the burst's OKs (`reply`). Set before replay, for those who want to
  // watch it; with it the writer keeps the times of its last rounds.
  using AckStages = std::function<void(double queued, double sync, double reply)>;
  void onAckStages(AckStages observer) { ackStagesObserver_ = std::move(observer); }
  bool timesAcks() const { return static_cast<bool>(ackStagesObserver_); }
  // The OKs of a burst appended at `appended` and ending before `position`
  // have just been sent: tells the observer where their time went (nothing
  // when the round that covered it is no longer kept).
  void ackSent(std::chrono::steady_clock::time_point appended, std::uint64_t position)
      EXCLUDES(roundsMutex_);

  // Records appended beyond which connections wait for the writer.
  static constexpr std::uint64_t kMaxUnwritten = 4u << 20;

 private:
  // The last rounds that made records acknowledgeable, kept while acks are
  // timed: the position after them, and when their sync began and ended.
  struct Round {
    std::uint64_t position = 0;
    std::chrono::steady_clock::time_point syncStart, syncEnd;
  };
  // What the writer took for one round: `records` of the batch to write,
  // whether the round syncs, whether it begins a new segment first.
  struct Plan {
    std::size_t records = 0;
    bool syncDue = false;
    bool rotate = false;
  };
  // What one round did and what it has to say once m_ is let go.
  struct Outcome {
    bool done = false;    // written (and synced when due)
    std::string failure;  // why not, when the disk may let it through later
    Round round;
    bool sayFailing = false, sayResumed = false;
    std::uint64_t waitingRecords = 0;  // for the failing line
  };

  // The writer's thread: rounds of takeRound, writeRound, publishRound and
  // tellRound until the journal closes.
  void writerLoop() EXCLUDES(m_);
  // Waits for records (or the end, or the time of a due sync) and moves the
  // pending records to the writer's batch. Nothing when the writer ends.
  std::optional<Plan> takeRound(std::chrono::steady_clock::time_point lastSync) REQUIRES(m_);
  void waitForWork(std::chrono::steady_clock::time_point lastSync) REQUIRES(m_);
  // Writes the batch and syncs it when due, without m_. Throws
  // QelExcJournalWriteFailed when a sync fails, or a write fails for good.
  Outcome writeRound(const Plan& plan, std::chrono::steady_clock::time_point& lastSync)
      EXCLUDES(m_);
  // Makes what the round wrote acknowledgeable, or notes its failure.
  void publishRound(const Plan& plan, Outcome& outcome) REQUIRES(m_);
  // Tells the round's waiters and prints its lines, without m_ (printing
  // takes the process-wide lock, under which connections call append).
  void tellRound(const Plan& plan, const Outcome& outcome) EXCLUDES(m_);
  // Starts the segment whose first record is `first`, after syncing the
  // one before. Throws QelExcJournalWriteFailed when a sync fails.
  void openSegment(std::uint64_t first);
  // fdatasync of the current segment; throws QelExcJournalWriteFailed when
  // it fails, whatever the error.
  void syncSegment();
  void removeConsumedSegments(std::uint64_t consumed) EXCLUDES(m_);
  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  // The steps of replay.
  struct Found {
    std::vector<std::pair<std::uint64_t, std::string>> segments;  // by first position
    std::uint64_t consumed = 0;
    bool checkpointDamaged = false;
  };
  Found findSegments() const;
  // Hands the records of every segment after `found.consumed` to `take`,
  // cuts a torn last frame, and returns the position after the last record.
  std::uint64_t readSegments(const Found& found, const Take& take, TakenUp& result);
  // The records of the segments from the `from`-th on, for a damage line.
  std::uint64_t recordsAfter(const Found& found, std::size_t from) const;
  [[noreturn]] void damaged(const std::string& name, std::uint64_t offset, std::uint64_t intact,
                            const std::string& what) const;
  // Sets the positions replay found and opens the last segment to go on
  // writing it when it has room.
  void resumeAt(const Found& found, std::uint64_t end) EXCLUDES(m_);

  // Constant after construction.
  const std::string folder_;
  const QelJournalMode mode_;
  QelFile lock_;
  std::function<void(double)> syncObserver_;  // set before replay
  AckStages ackStagesObserver_;               // set before replay

  mutable QelMutex m_;
  QelCondVar work_;      // the writer waits for records or the end
  QelCondVar progress_;  // connections wait for records to be written
  // State below is guarded by m_.
  std::vector<std::int32_t> pendingIds_ GUARDED_BY(m_);
  std::vector<std::uint8_t> pendingKinds_ GUARDED_BY(m_);
  std::vector<std::shared_ptr<QelJournalWaiter>> pendingWaiters_ GUARDED_BY(m_);
  std::uint64_t appended_ GUARDED_BY(m_) = 0;  // position after the last appended record
  std::uint64_t written_ GUARDED_BY(m_) = 0;   // ... the last one written
  std::uint64_t consumed_ GUARDED_BY(m_) = 0;  // ... the last one the index holds
  // Appended, not yet written (pending and the writer's batch).
  std::uint64_t unwritten_ GUARDED_BY(m_) = 0;
  std::map<std::uint64_t, std::uint64_t> segments_ GUARDED_BY(m_);  // first position -> bytes
  bool closing_ GUARDED_BY(m_) = false;
  std::chrono::steady_clock::time_point giveUpAt_ GUARDED_BY(m_);
  std::uint64_t lost_ GUARDED_BY(m_) = 0;
  bool failing_ GUARDED_BY(m_) = false;  // the last round failed; the writer tries again

  std::atomic<std::uint64_t> acknowledgeable_{0};
  // unwritten_ >= kMaxUnwritten, as last set under m_: waitForRoom looks
  // here first (a hint; the wait itself decides under m_).
  std::atomic<bool> full_{false};
  // When the writer last finished a round, in steady-clock ticks.
  std::atomic<std::int64_t> lastRound_{0};

  // The writer's own; touched by the writer thread only (and by replay
  // before it starts).
  std::optional<QelFile> current_;
  std::uint64_t currentFirst_ = 0;
  std::uint64_t currentEnd_ = 0;  // bytes of intact frames in current_
  std::uint64_t synced_ = 0;      // position after the last synced record
  std::vector<std::int32_t> batchIds_;
  std::vector<std::uint8_t> batchKinds_;
  std::vector<std::shared_ptr<QelJournalWaiter>> batchWaiters_;  // of batchIds_ and before
  std::vector<std::shared_ptr<QelJournalWaiter>> dueWaiters_;    // told after this round
  std::uint64_t batchFirst_ = 0;
  std::string frames_;
  std::chrono::steady_clock::time_point lastFailureLine_;

  // The scheduler's own: the position last saved.
  std::uint64_t checkpointed_ = 0;
  std::chrono::steady_clock::time_point lastCheckpointLine_;

  void keepRound(const Round& round) EXCLUDES(roundsMutex_);
  static constexpr std::size_t kRoundsKept = 1024;
  mutable QelMutex roundsMutex_;
  std::vector<Round> rounds_ GUARDED_BY(roundsMutex_);  // a ring
  std::uint64_t roundsNoted_ GUARDED_BY(roundsMutex_) = 0;

  std::thread writer_;
};
