// SPDX-License-Identifier: GPL-2.0-or-later
// QelJournal: group commit, replay and consumption.
#include "journal/QelJournal.h"

#include <algorithm>
#include <cerrno>

#include "common/QelConsole.h"
#include "common/QelThread.h"
#include "journal/QelJournalErrors.h"
#include "journal/QelJournalFormat.h"
#include "journal/QelJournalRepair.h"
#include "kernel/config/QelHome.h"
#include "kernel/os/QelOsProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

// "/a/b/site" gives "site"; a folder without a slash is returned whole. It names the journal in
// the repair command.
std::string lastPart(const std::string& folder) {
  auto slash = folder.rfind('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

// qelFinishJournalRepair runs before the folder is made and the lock file is opened. Any file
// error on the way becomes QelExcJournalUnusable naming the folder.
QelFile openLockFile(const std::string& folder) {
  try {
    qelFinishJournalRepair(folder);
    qelMakeFolders(folder);
    return QelFile(folder + "/" + kLockName, QelFile::create);
  } catch (const QelExcFileError& e) {
    throw QelExcJournalUnusable("the journal folder " + folder + " cannot be used: " + e.text());
  }
}

}  // namespace

// A name that qelValidFolderName refuses is never joined into a path. The message points to
// journal = off instead.
std::string qelJournalFolder(const std::string& name) {
  if (!qelValidFolderName(name)) {
    throw QelExcJournalUnusable("the webspace name \"" + name +
                                "\" cannot name a journal folder in " + qelHomePath("journal") +
                                "/ (set journal = off to serve it without one)");
  }
  return qelHomePath("journal") + "/" + name;
}

// lock_ is initialised from openLockFile(folder_), so this relies on folder_ being set before
// lock_ in the member order.
QelJournal::QelJournal(std::string folder, QelJournalMode mode)
    : folder_(std::move(folder)), mode_(mode), lock_(openLockFile(folder_)) {
  try {
    // A refused lock is reported with the holder's process id read from the file; the parenthesis
    // is left out when the file is empty.
    if (!lock_.tryLock()) {
      std::string holder = lock_.readAll();
      throw QelExcJournalInUse("the journal " + folder_ + " is used by another indexer" +
                               (holder.empty() ? std::string() : " (process " + holder + ")"));
    }
    // The file is truncated before the id is written, so a shorter id cannot keep the tail of a
    // longer one: "123" written over "45678" would read "12378".
    const std::string pid = std::to_string(osProcessId());
    lock_.truncate(0);
    lock_.writeAt(pid.data(), pid.size(), 0);
  } catch (const QelExcFileError& e) {
    throw QelExcJournalUnusable("the journal " + folder_ + " cannot be locked: " + e.text());
  }
}

// close() returns at once when closing has already begun, so an earlier explicit close() does not
// join the writer twice.
QelJournal::~QelJournal() { close(); }

// The order matters. First the segments are found and every unconsumed record goes through `take`.
// Then the write positions are set and fully consumed segments are removed. Only after that does
// the writer thread start, so it never runs on positions that resumeAt has not set. lastRound_ is
// stamped here so that stall time counts from now.
QelJournal::TakenUp QelJournal::replay(const Take& take) {
  const auto start = Clock::now();
  const Found found = findSegments();
  TakenUp result;
  result.checkpointDamaged = found.checkpointDamaged;
  const std::uint64_t end = readSegments(found, take, result);
  resumeAt(found, end);
  removeConsumedSegments(found.consumed);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  lastRound_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  writer_ = std::thread([this] { writerLoop(); });
  return result;
}

// Only names that qelSegmentFirst parses count as segments, each paired with its first position. A
// checkpoint that does not decode leaves consumed at its default and sets checkpointDamaged.
QelJournal::Found QelJournal::findSegments() const {
  Found found;
  try {
    for (const std::string& name : qelListFolder(folder_)) {
      if (auto first = qelSegmentFirst(name)) found.segments.emplace_back(*first, name);
    }
    if (auto checkpoint = QelFile::openIfExists(path(kCheckpointName), QelFile::readOnly)) {
      if (auto position = qelDecodeCheckpoint(checkpoint->readAll())) {
        found.consumed = *position;
      } else {
        found.checkpointDamaged = true;  // so everything there is goes to the index again
      }
    }
  } catch (const QelExcFileError& e) {
    throw QelExcJournalUnusable("the journal " + folder_ + " cannot be read: " + e.text());
  }
  return found;
}

// Counts the intact records of the segments from index `from` on, so a damage message can say how
// much would survive a repair.
std::uint64_t QelJournal::recordsAfter(const Found& found, std::size_t from) const {
  std::uint64_t n = 0;
  for (std::size_t j = from; j < found.segments.size(); ++j) {
    std::string bytes = QelFile(path(found.segments[j].second), QelFile::readOnly).readAll();
    qelScanSegment(
        bytes, found.segments[j].first,
        [&](std::uint64_t, const std::int32_t*, const std::uint8_t*, std::size_t count) {
          n += count;
        },
        true);
  }
  return n;
}

// Always throws QelExcJournalDamaged. The message gives the offset, the intact records after it
// and the repair command for this journal.
void QelJournal::damaged(const std::string& name, std::uint64_t offset, std::uint64_t intact,
                         const std::string& what) const {
  throw QelExcJournalDamaged("the journal segment " + path(name) + " is damaged at offset " +
                             std::to_string(offset) + " (" + what + "): " + std::to_string(intact) +
                             " intact records follow it; \"qelidx journal-repair " +
                             lastPart(folder_) +
                             "\" keeps every intact record and lets the "
                             "indexer start");
}

// `end` is the position after the last record read. A later segment that starts before `end`
// overlaps the one before it. A segment that starts after both `end` and the checkpoint leaves a
// gap. A gap wholly below the checkpoint is allowed, because those records were consumed. Example:
// with consumed 100 and a first segment at 120, records 100 to 119 are missing.
std::uint64_t QelJournal::readSegments(const Found& found, const Take& take, TakenUp& result) {
  const auto& segments = found.segments;
  const std::uint64_t consumed = found.consumed;
  std::uint64_t end = consumed;  // position after the last record read
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& [first, name] = segments[i];
    if (i > 0 && first < end) {
      damaged(name, 0, recordsAfter(found, i), "it overlaps the segment before");
    }
    if (first > end && first > consumed) {
      damaged(name, 0, recordsAfter(found, i),
              "records " + std::to_string(end) + " to " + std::to_string(first - 1) +
                  " before it are missing");
    }
    std::string bytes;
    try {
      bytes = QelFile(path(name), QelFile::readOnly).readAll();
    } catch (const QelExcFileError& e) {
      throw QelExcJournalUnusable("the journal " + folder_ + " cannot be read: " + e.text());
    }
    QelSegmentScan scan =
        qelScanSegment(bytes, first,
                       [&](std::uint64_t at, const std::int32_t* ids, const std::uint8_t* kinds,
                           std::size_t count) {
                         // skip is the part of this frame already consumed. With at 90, count 20
                         // and consumed 100, skip is 10: take gets the last 10 records and
                         // result.records grows by 10.
                         const std::uint64_t skip =
                             consumed > at ? std::min<std::uint64_t>(count, consumed - at) : 0;
                         if (skip < count) take(ids + skip, kinds + skip, count - skip);
                         result.records += count - skip;
                       });
    const bool last = i + 1 == segments.size();
    if (scan.damaged) {
      damaged(name, scan.damageOffset, scan.intactRecordsAfter + recordsAfter(found, i + 1),
              "a frame fails its checksum");
    }
    // A cut-short last frame is allowed only in the newest segment. There it is cut back to its
    // intact length and synced, so the next append starts on a frame boundary. In any earlier
    // segment it counts as damage.
    if (scan.tornBytes > 0) {
      if (!last) {
        damaged(name, scan.intactBytes, recordsAfter(found, i + 1), "its last frame is cut short");
      }
      try {
        QelFile f(path(name), QelFile::readWrite);
        f.truncate(scan.intactBytes);
        f.syncData();
      } catch (const QelExcFileError& e) {
        throw QelExcJournalUnusable("the journal " + folder_ + " cannot be written: " + e.text());
      }
      result.tornBytes = scan.tornBytes;
      result.tornSegment = path(name);
    }
    {
      QelMutexLock lock(m_);
      // segments_ maps each segment's first position to its intact length. bytesOnDisk, rotation
      // and removal all read it.
      segments_[first] = scan.intactBytes;
    }
    end = scan.nextPosition;
  }
  return end;
}

// next is the larger of the checkpoint and the end of the records read. Example: with consumed 500
// and segments ending at 480, next is 500 and end differs from it. The old segment is then not
// reopened, and the first write opens a new segment named 500.
void QelJournal::resumeAt(const Found& found, std::uint64_t end) {
  const std::uint64_t next = std::max(found.consumed, end);
  std::uint64_t lastBytes = 0;
  {
    QelMutexLock lock(m_);
    appended_ = written_ = next;
    consumed_ = found.consumed;
    if (!segments_.empty()) lastBytes = segments_.rbegin()->second;
  }
  synced_ = next;
  checkpointed_ = found.consumed;
  acknowledgeable_.store(next, std::memory_order_release);
  // The newest segment is reopened for appending only when writing resumes exactly at its end and
  // it is below kSegmentBytes. Otherwise current_ stays empty, and writeRound opens a segment at
  // batchFirst_.
  if (!found.segments.empty() && end == next && lastBytes < kSegmentBytes) {
    try {
      current_.emplace(path(found.segments.back().second), QelFile::readWrite);
    } catch (const QelExcFileError& e) {
      throw QelExcJournalUnusable("the journal " + folder_ + " cannot be written: " + e.text());
    }
    currentFirst_ = found.segments.back().first;
    currentEnd_ = lastBytes;
  }
}

// Only queues under m_; the writer thread does the disk work. The returned position is what
// waitAcknowledgeable or the waiter must see reached. A waiter that appends several times in a row
// is listed once. full_ mirrors the backlog so that waitForRoom can check it without m_.
std::uint64_t QelJournal::append(const std::int32_t* ids, const std::uint8_t* kinds,
                                 std::size_t count,
                                 const std::shared_ptr<QelJournalWaiter>& waiter) {
  std::uint64_t end;
  {
    QelMutexLock lock(m_);
    pendingIds_.insert(pendingIds_.end(), ids, ids + count);
    pendingKinds_.insert(pendingKinds_.end(), kinds, kinds + count);
    if (waiter && (pendingWaiters_.empty() || pendingWaiters_.back() != waiter))
      pendingWaiters_.push_back(waiter);
    appended_ += count;
    unwritten_ += count;
    full_.store(unwritten_ >= kMaxUnwritten, std::memory_order_relaxed);
    end = appended_;
  }
  work_.notifyOne();
  return end;
}

// The first check skips m_ entirely. progress_ is notified by publishRound. The result is false
// only when the deadline passes before `position` is acknowledgeable.
bool QelJournal::waitAcknowledgeable(std::uint64_t position, std::chrono::milliseconds most) {
  if (acknowledgeable() >= position) return true;
  const auto until = Clock::now() + most;
  QelMutexLock lock(m_);
  while (acknowledgeable() < position) {
    if (!progress_.waitUntil(m_, until)) return acknowledgeable() >= position;
  }
  return true;
}

// Flow control for appenders. full_ is read relaxed and may be stale, so the loop checks
// unwritten_ again under m_.
bool QelJournal::waitForRoom(std::chrono::milliseconds most) {
  if (!full_.load(std::memory_order_relaxed)) return true;  // the usual case, without m_
  const auto until = Clock::now() + most;
  QelMutexLock lock(m_);
  while (unwritten_ >= kMaxUnwritten) {
    if (!progress_.waitUntil(m_, until)) return unwritten_ < kMaxUnwritten;
  }
  return true;
}

// std::min keeps the result at 0 instead of wrapping when consumed_ is past appended_.
std::uint64_t QelJournal::waiting() const {
  QelMutexLock lock(m_);
  return appended_ - std::min(appended_, consumed_);
}

// Zero when nothing waits to be written. Otherwise it is the time since lastRound_, which
// takeRound and writeRound stamp.
std::chrono::steady_clock::duration QelJournal::writerStalledFor() const {
  {
    QelMutexLock lock(m_);
    if (unwritten_ == 0) return {};
  }
  const auto last = Clock::time_point(Clock::duration(lastRound_.load(std::memory_order_acquire)));
  return Clock::now() - last;
}

std::uint64_t QelJournal::bytesOnDisk() const {
  QelMutexLock lock(m_);
  std::uint64_t n = 0;
  for (const auto& [first, bytes] : segments_) n += bytes;
  return n;
}

// Group commit in four steps, so that no lock is held across the disk:
// take the batch (under m_), write and sync it (without), publish it and
// hand the OKs over (under m_), tell the waiters and print (without).
void QelJournal::writerLoop() {
  // The loop ends only when takeRound returns nothing, which happens only once close() has set
  // closing_.
  qelWorkerFrame("unknown exception in QelJournal", [this] {
    auto lastSync = Clock::now();
    for (;;) {
      std::optional<Plan> plan;
      {
        QelMutexLock lock(m_);
        plan = takeRound(lastSync);
      }
      if (!plan) break;
      Outcome outcome = writeRound(*plan, lastSync);
      {
        QelMutexLock lock(m_);
        publishRound(*plan, outcome);
      }
      tellRound(*plan, outcome);
    }
    return 0;
  });
}

// Called with m_ held. While failing, it waits at most a second even without new work, so the kept
// batch is tried again. In write mode with written but unsynced data, it waits only until a second
// after lastSync. Otherwise it waits until records arrive or close() begins.
void QelJournal::waitForWork(Clock::time_point lastSync) {
  m_.assertHeld();
  if (failing_) {
    work_.waitUntil(m_, Clock::now() + std::chrono::seconds(1));  // the disk may have room again
    return;
  }
  const bool syncPending = mode_ == QelJournalMode::write && written_ > synced_;
  while (pendingIds_.empty() && !closing_) {
    if (!syncPending) {
      work_.wait(m_);
    } else if (!work_.waitUntil(m_, lastSync + std::chrono::seconds(1))) {
      return;  // the second's sync is due
    }
  }
}

// batchFirst_ is set only when the batch is empty. A batch kept after a failed write therefore
// keeps its start, and new records join it at its end.
std::optional<QelJournal::Plan> QelJournal::takeRound(Clock::time_point lastSync) {
  m_.assertHeld();
  for (;;) {
    waitForWork(lastSync);
    // A round begins: what the writer waited for before is not a stall.
    if (!failing_)
      lastRound_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    // Only when closing while writes keep failing past the patience given to close(): every record
    // in the batch and the queue is counted as lost.
    if (failing_ && closing_ && Clock::now() >= giveUpAt_) {
      lost_ = batchIds_.size() + pendingIds_.size();
      return std::nullopt;
    }
    if (!pendingIds_.empty()) {
      if (batchIds_.empty()) batchFirst_ = written_;
      batchIds_.insert(batchIds_.end(), pendingIds_.begin(), pendingIds_.end());
      batchKinds_.insert(batchKinds_.end(), pendingKinds_.begin(), pendingKinds_.end());
      pendingIds_.clear();
      pendingKinds_.clear();
      batchWaiters_.insert(batchWaiters_.end(), pendingWaiters_.begin(), pendingWaiters_.end());
      pendingWaiters_.clear();
    }
    Plan plan;
    // In fsync mode every round syncs. In write mode a round syncs once a second has passed since
    // the last sync, or on close.
    plan.syncDue = mode_ == QelJournalMode::fsync || closing_ ||
                   Clock::now() >= lastSync + std::chrono::seconds(1);
    // With nothing to write and no sync due, the loop waits again; when closing, the writer ends
    // here.
    if (batchIds_.empty() && !(plan.syncDue && written_ > synced_)) {
      if (closing_) return std::nullopt;
      continue;
    }
    // A segment is rotated at kSegmentBytes, or already at kSmallSegmentBytes once everything
    // written is consumed, so that removeConsumedSegments can drop the old one.
    plan.rotate = current_ && (currentEnd_ >= kSegmentBytes ||
                               (currentEnd_ >= kSmallSegmentBytes && consumed_ >= written_));
    plan.records = batchIds_.size();
    return plan;
  }
}

QelJournal::Outcome QelJournal::writeRound(const Plan& plan, Clock::time_point& lastSync) {
  Outcome outcome;
  // In write mode an OK waits for the write: that is its "sync".
  outcome.round.syncStart = Clock::now();
  try {
    if (plan.records > 0) {
      frames_.clear();
      // Frames are encoded afresh from the whole batch, so a retried batch is written again in
      // full at currentEnd_.
      qelEncodeFrames(frames_, batchFirst_, batchIds_.data(), batchKinds_.data(), plan.records);
      if (!current_ || plan.rotate) openSegment(batchFirst_);
      try {
        current_->writeAt(frames_.data(), frames_.size(), currentEnd_);
      } catch (const QelExcFileError&) {
        try {
          // Cuts away whatever part of the failed write reached the file. If that fails too, the
          // retry still writes at currentEnd_ over it.
          current_->truncate(currentEnd_);  // what part of the failed write landed
        } catch (const QelExcFileError&) {
        }
        throw;
      }
      // currentEnd_ moves only after a successful write, for example from 4096 to 4096 +
      // frames_.size().
      currentEnd_ += frames_.size();
    }
    outcome.done = true;
  } catch (const QelExcFileError& e) {
    // A write that failed wrote nothing that counts: the frames are cut
    // away and written again, and only a later sync that succeeds makes
    // them acknowledgeable. So a full disk and an I/O error wait and try
    // again; anything else ends the run.
    if (!qelPassingError(e.error())) {
      throw QelExcJournalWriteFailed("writing the journal " + folder_ + " failed: " + e.text() +
                                     "; the indexer ends, and no collector got an OK for "
                                     "the records that were being written");
    }
    outcome.failure = e.text();
  }
  // A sync runs only after a write that succeeded, and it may also run in a round with no records.
  // In fsync mode the sync start is moved to just before the sync, since the OK waits for it.
  if (outcome.done && plan.syncDue && current_) {
    const auto before = Clock::now();
    if (mode_ == QelJournalMode::fsync) outcome.round.syncStart = before;
    syncSegment();
    lastSync = Clock::now();
    if (syncObserver_) syncObserver_(std::chrono::duration<double>(lastSync - before).count());
  }
  outcome.round.syncEnd = Clock::now();
  // The stamp at the end of every round, failed or not, is what writerStalledFor measures from.
  lastRound_.store(outcome.round.syncEnd.time_since_epoch().count(), std::memory_order_release);
  return outcome;
}

// Runs under m_. On failure nothing advances and the batch stays for the retry. A console line is
// due on the first failure and then at most every 5 s.
void QelJournal::publishRound(const Plan& plan, Outcome& outcome) {
  m_.assertHeld();
  if (!outcome.done) {
    outcome.sayFailing =
        !failing_ || outcome.round.syncEnd - lastFailureLine_ >= std::chrono::seconds(5);
    failing_ = true;
    outcome.waitingRecords = unwritten_;
    return;
  }
  if (plan.records > 0) {  // a round that only syncs writes nothing new
    // With batchFirst_ 1000 and 250 records, written_ becomes 1250.
    written_ = batchFirst_ + plan.records;
    unwritten_ -= plan.records;
    full_.store(unwritten_ >= kMaxUnwritten, std::memory_order_relaxed);
    batchIds_.clear();
    batchKinds_.clear();
    // dueWaiters_ is empty after tellRound, so the swap hands the waiters over and leaves
    // batchWaiters_ empty.
    dueWaiters_.swap(batchWaiters_);  // the round made all of them acknowledgeable
    segments_[currentFirst_] = currentEnd_;
  }
  if (plan.syncDue) synced_ = written_;
  // An OK may go out for what is synced in fsync mode, and for what is written in write mode.
  outcome.round.position = mode_ == QelJournalMode::fsync ? synced_ : written_;
  // A round is kept only when it moves the position forward, so the kept positions grow as
  // ackSent's binary search needs.
  if (timesAcks() && outcome.round.position > acknowledgeable_.load(std::memory_order_relaxed))
    keepRound(outcome.round);
  acknowledgeable_.store(outcome.round.position, std::memory_order_release);
  outcome.sayResumed = failing_;
  failing_ = false;
  progress_.notifyAll();
}

// Runs without m_, so appenders are not held up while the OKs go out and the console lines print.
void QelJournal::tellRound(const Plan& plan, const Outcome& outcome) {
  // The OKs of this round go out from here, before the next round begins
  // (what arrives meanwhile joins it), while connections append.
  for (const auto& waiter : dueWaiters_) waiter->acknowledgeable(outcome.round.position);
  dueWaiters_.clear();
  if (outcome.sayFailing) {
    lastFailureLine_ = outcome.round.syncEnd;
    const std::string n = std::to_string(outcome.waitingRecords);
    consoleMessage(msgJournalWriteFailing, folder_.c_str(), outcome.failure.c_str(), n.c_str());
  }
  if (outcome.sayResumed) {
    const std::string n = std::to_string(plan.records);
    consoleMessage(msgJournalWriteResumed, folder_.c_str(), n.c_str());
  }
}

// Any sync failure ends the run; it is never retried, unlike a failed write.
void QelJournal::syncSegment() {
  try {
    current_->syncData();
  } catch (const QelExcFileError& e) {
    // After a failed fdatasync the pages it covered may be gone while the
    // file looks whole: none of them may ever be acknowledged, whatever
    // the error, and no later sync may be trusted for them.
    throw QelExcJournalWriteFailed("syncing the journal " + folder_ + " failed: " + e.text() +
                                   "; the indexer ends, and no collector got an OK for what "
                                   "the sync covered");
  }
}

// The rounds form a ring of kRoundsKept slots, and roundsNoted_ counts every round ever kept. With
// roundsNoted_ equal to kRoundsKept + 2, the next round overwrites slot 2.
void QelJournal::keepRound(const Round& round) {
  QelMutexLock lock(roundsMutex_);
  if (rounds_.size() < kRoundsKept) rounds_.resize(kRoundsKept);
  rounds_[roundsNoted_ % kRoundsKept] = round;
  ++roundsNoted_;
}

// Finds the oldest kept round whose position reaches `position` and reports three stages: from the
// append to the sync start, the sync itself, and from the sync end to now.
void QelJournal::ackSent(Clock::time_point appended, std::uint64_t position) {
  const auto now = Clock::now();
  Round covering;
  {
    QelMutexLock lock(roundsMutex_);
    const std::uint64_t oldest = roundsNoted_ > kRoundsKept ? roundsNoted_ - kRoundsKept : 0;
    // The rounds' positions grow: the first one at or past `position`.
    std::uint64_t lo = oldest, hi = roundsNoted_;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (rounds_[mid % kRoundsKept].position < position) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // Nothing is reported when no kept round reaches the position. Nothing is reported either when
    // the answer is the oldest kept round after the ring has wrapped, since an overwritten earlier
    // round may have been the one covering it.
    if (lo == roundsNoted_ || (lo == oldest && oldest > 0)) return;
    covering = rounds_[lo % kRoundsKept];
  }
  using Seconds = std::chrono::duration<double>;
  ackStagesObserver_(Seconds(covering.syncStart - appended).count(),
                     Seconds(covering.syncEnd - covering.syncStart).count(),
                     Seconds(now - covering.syncEnd).count());
}

// The old segment is synced before the new one exists. The folder is then synced so that the new
// file's entry is durable before any record in it counts.
void QelJournal::openSegment(std::uint64_t first) {
  // All of the old one is durable before the new one begins.
  if (current_) syncSegment();
  QelFile fresh(path(qelSegmentName(first)), QelFile::createTruncate);
  try {
    qelSyncFolder(folder_);
  } catch (const QelExcFileError& e) {
    throw QelExcJournalWriteFailed("syncing the journal folder " + folder_ +
                                   " failed: " + e.text() +
                                   "; the indexer ends, and no collector got an OK "
                                   "for the records that were being written");
  }
  current_ = std::move(fresh);
  currentFirst_ = first;
  currentEnd_ = 0;
}

// A count of 0 does nothing. checkpointed_ moves only after a durable write. When the write fails,
// consumed_ has still moved, a line is printed at most every 5 s, and no segment is removed.
void QelJournal::consumed(std::uint64_t count) {
  if (count == 0) return;
  std::uint64_t position;
  {
    QelMutexLock lock(m_);
    consumed_ += count;
    position = consumed_;
  }
  try {
    qelWriteFileDurably(path(kCheckpointName), qelEncodeCheckpoint(position));
    checkpointed_ = position;
  } catch (const QelExcFileError& e) {
    const auto now = Clock::now();
    if (now - lastCheckpointLine_ >= std::chrono::seconds(5)) {
      lastCheckpointLine_ = now;
      consoleMessage(msgJournalCheckpointFailed, folder_.c_str(), e.text());
    }
    return;
  }
  removeConsumedSegments(position);
}

// A segment is removed only when the next one starts at or below `consumed`, that is, when all its
// records are consumed. Example: with segments at 0, 1000 and 2000 and consumed 1500, only 0 goes.
void QelJournal::removeConsumedSegments(std::uint64_t consumed) {
  // A segment ends where the next begins; the newest one may still be
  // written and stays.
  std::vector<std::uint64_t> doomed;
  {
    QelMutexLock lock(m_);
    for (auto it = segments_.begin(); it != segments_.end(); ++it) {
      auto next = std::next(it);
      if (next == segments_.end() || next->first > consumed) break;
      doomed.push_back(it->first);
    }
  }
  std::vector<std::uint64_t> removed;
  // Files are removed outside m_. A segment whose removal fails stays in segments_ and is tried
  // again on the next call.
  for (std::uint64_t first : doomed) {
    try {
      qelRemoveFile(path(qelSegmentName(first)));
      removed.push_back(first);
    } catch (const QelExcFileError&) {
      // left for the next time; a segment below the position is never read
    }
  }
  QelMutexLock lock(m_);
  for (std::uint64_t first : removed) segments_.erase(first);
}

// The first call sets closing_ and the deadline, then joins the writer. The writer writes out what
// is queued, or gives up after `patience` while writes keep failing. The result is the number of
// records lost. A later call returns lost_ without waiting.
std::uint64_t QelJournal::close(std::chrono::seconds patience) {
  {
    QelMutexLock lock(m_);
    if (closing_) return lost_;
    closing_ = true;
    giveUpAt_ = Clock::now() + patience;
  }
  work_.notifyAll();
  if (writer_.joinable()) writer_.join();
  QelMutexLock lock(m_);
  return lost_;
}
