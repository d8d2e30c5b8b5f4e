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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/config/QelConfiguration.h"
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
                       const std::shared_ptr<QelJournalWaiter>& waiter = nullptr);
  // Every record before this position may be acknowledged.
  std::uint64_t acknowledgeable() const { return acknowledgeable_.load(std::memory_order_acquire); }
  // Waits at most `most` until `position` may be acknowledged; true then.
  bool waitAcknowledgeable(std::uint64_t position, std::chrono::milliseconds most);
  // Waits at most `most` while too many records wait to be written (the
  // disk is full or slow): connections stop reading then. True when there
  // is room.
  bool waitForRoom(std::chrono::milliseconds most);
  // True while too many records wait to be written, as last seen.
  bool full() const { return full_.load(std::memory_order_relaxed); }

  // The index holds `count` more records, the oldest first: saves the new
  // consumed position (write, sync, rename, folder sync) and removes the
  // segments below it. A failure is reported and the position saved with the
  // next call; it never throws.
  void consumed(std::uint64_t count);

  // Writes and syncs everything appended and stops the writer. When the
  // disk stays full for `patience`, gives up and returns how many records
  // were never written (none of them was acknowledged).
  std::uint64_t close(std::chrono::seconds patience = std::chrono::seconds(10));

  const std::string& folder() const { return folder_; }
  QelJournalMode mode() const { return mode_; }
  // Records appended and not yet consumed.
  std::uint64_t waiting() const;
  // Bytes of the journal's segments on disk.
  std::uint64_t bytesOnDisk() const;
  // How long the writer has had records to write without finishing a round
  // (a write, a sync, or a retry after a full disk): zero when it is idle.
  // A writer stuck in a system call for good stalls the service.
  std::chrono::steady_clock::duration writerStalledFor() const;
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
  void ackSent(std::chrono::steady_clock::time_point appended, std::uint64_t position);

  // Records appended beyond which connections wait for the writer.
  static constexpr std::uint64_t kMaxUnwritten = 4u << 20;

 private:
  void writerLoop();
  void writeBatch(bool sync);
  void openSegment(std::uint64_t first);
  void removeConsumedSegments(std::uint64_t consumed);
  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  // Constant after construction.
  const std::string folder_;
  const QelJournalMode mode_;
  QelFile lock_;
  std::function<void(double)> syncObserver_;  // set before replay
  AckStages ackStagesObserver_;               // set before replay

  mutable std::mutex m_;
  std::condition_variable work_;      // the writer waits for records or the end
  std::condition_variable progress_;  // connections wait for records to be written
  // Guarded by m_.
  std::vector<std::int32_t> pendingIds_;
  std::vector<std::uint8_t> pendingKinds_;
  std::vector<std::shared_ptr<QelJournalWaiter>> pendingWaiters_;
  std::uint64_t appended_ = 0;   // position after the last appended record
  std::uint64_t written_ = 0;    // ... the last one written
  std::uint64_t consumed_ = 0;   // ... the last one the index holds
  std::uint64_t unwritten_ = 0;  // appended, not yet written (pending and the writer's batch)
  std::map<std::uint64_t, std::uint64_t> segments_;  // first position -> bytes
  bool closing_ = false;
  std::chrono::steady_clock::time_point giveUpAt_;
  std::uint64_t lost_ = 0;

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
  bool failing_ = false;
  std::chrono::steady_clock::time_point lastFailureLine_;

  // The scheduler's own: the position last saved.
  std::uint64_t checkpointed_ = 0;
  std::chrono::steady_clock::time_point lastCheckpointLine_;

  // The last rounds that made records acknowledgeable, kept while acks are
  // timed: the position after them, and when their sync began and ended.
  struct Round {
    std::uint64_t position = 0;
    std::chrono::steady_clock::time_point syncStart, syncEnd;
  };
  void keepRound(const Round& round);
  static constexpr std::size_t kRoundsKept = 1024;
  mutable std::mutex roundsMutex_;
  std::vector<Round> rounds_;      // a ring; guarded by roundsMutex_
  std::uint64_t roundsNoted_ = 0;  // guarded by roundsMutex_

  std::thread writer_;
};
