// SPDX-License-Identifier: GPL-2.0-or-later
// QelDocBuffer: guarded queue of ids with two totals, kept in step with the
// journal.
#include "intake/QelDocBuffer.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/QelConsole.h"
#include "journal/QelJournal.h"

// A single id never has a waiter, so the journal position that comes back is dropped.
void QelDocBuffer::addDocument(std::int32_t docId, DocKind kind) { addDocuments(&docId, &kind, 1); }

std::uint64_t QelDocBuffer::addDocuments(const std::int32_t* docIds, const DocKind* kinds,
                                         std::size_t count,
                                         const std::shared_ptr<QelJournalWaiter>& waiter) {
  QelLockGuard guard(lock);
  // The ids are queued, counted and appended to the journal under one hold of the lock, so the
  // buffer and the journal keep the same order.
  queue.addMany(docIds, count);
  arrived(count);
  sized();
  for (std::size_t i = 0; i < count; ++i) {
    if (kinds[i] == newDocument) {
      ++newCount;
      ++newTotal_;
    } else if (kinds[i] == changedDocument) {
      ++changedCount;
      ++changedTotal_;
    } else {
      ++otherTotal_;
    }
  }
  if (!journal_) return 0;
  return journal_->append(docIds, reinterpret_cast<const std::uint8_t*>(kinds), count, waiter);
}

void QelDocBuffer::takeUp(const std::int32_t* docIds, std::size_t count) {
  // Ids taken up from the journal are already in it, so nothing is appended and no total grows.
  QelLockGuard guard(lock);
  queue.addMany(docIds, count);
  arrived(count);
  sized();
}

void QelDocBuffer::retrieveCounters(std::uint32_t& newTotal, std::uint32_t& changedTotal,
                                    std::uint32_t& queued) {
  QelLockGuard guard(lock);
  newTotal = newCount;
  changedTotal = changedCount;
  queued = static_cast<std::uint32_t>(queue.numberOfElements());
}

void QelDocBuffer::moveDocuments(QelDocQueue& target, std::int32_t maxCount) {
  QelLockGuard guard(lock);
  if (maxCount <= 0) return;
  const std::uint64_t before = queue.numberOfElements();
  queue.moveFirstTo(target, static_cast<std::size_t>(maxCount));
  // This counts the ids actually moved, which may be fewer than maxCount when fewer wait.
  left(before - queue.numberOfElements());
  sized();
}

void QelDocBuffer::returnDocuments(QelDocQueue& batch) {
  QelLockGuard guard(lock);
  // removed_ goes back down by the batch size so the arrival marks again find the oldest waiting
  // id. added_ stays the same, because these ids are not new arrivals.
  removed_ -= batch.numberOfElements();
  queue.prependAll(batch);
  sized();
}

void QelDocBuffer::documentsIndexed(std::uint64_t count) {
  if (journal_) journal_->consumed(count);
}

bool QelDocBuffer::waitForRoom(std::chrono::milliseconds most) {
  // Both waits share one deadline. With most = 200 ms and 150 ms spent on a full buffer, the
  // journal gets the remaining 50 ms, clamped at 0.
  const auto until = std::chrono::steady_clock::now() + most;
  if (full()) {
    QelMutexLock wait(roomMutex_);
    while (full()) {
      // A timeout fails only if the buffer is still full, so room seen right at the deadline
      // counts as success.
      if (!room_.waitUntil(roomMutex_, until) && full()) return false;
    }
  }
  if (!journal_) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return journal_->waitForRoom(std::max(left, std::chrono::milliseconds(0)));
}

void QelDocBuffer::sized() {
  lock.assertHeld();
  const std::uint64_t waiting = queue.numberOfElements();
  // Hysteresis between limit_ and resumeAt_: with limit 1000, resumeAt is 900, so the buffer turns
  // full at 1000 waiting ids and frees again at 899.
  if (!full() && waiting >= limit_) {
    full_.store(true, std::memory_order_release);
    ++timesFull_;
    fullSince_ = std::chrono::steady_clock::now();
    const std::string n = std::to_string(waiting), l = std::to_string(limit_),
                      r = std::to_string(resumeAt_);
    consoleMessage(msgIntakePaused, n.c_str(), l.c_str(), r.c_str());
  } else if (full() && waiting < resumeAt_) {
    {
      QelMutexLock wake(roomMutex_);
      full_.store(false, std::memory_order_release);
    }
    room_.notifyAll();
    char seconds[32];
    std::snprintf(
        seconds, sizeof seconds, "%.1f",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fullSince_).count());
    const std::string n = std::to_string(waiting), r = std::to_string(resumeAt_);
    consoleMessage(msgIntakeResumed, n.c_str(), r.c_str(), seconds);
  }
}

void QelDocBuffer::arrived(std::size_t count) {
  lock.assertHeld();
  const auto now = std::chrono::steady_clock::now();
  // At most one mark per second, so arrivals_ grows with time, not with the number of ids.
  if (arrivals_.empty() || now - arrivals_.back().when >= std::chrono::seconds(1)) {
    arrivals_.push_back({added_, now});
  }
  added_ += count;
}

void QelDocBuffer::left(std::uint64_t count) {
  lock.assertHeld();
  removed_ += count;
  // Marks wholly behind the oldest waiting id are kept one back, so that a
  // batch put back again still finds its time.
  while (arrivals_.size() > 2 && arrivals_[2].position <= removed_) arrivals_.pop_front();
}

QelDocBuffer::Figures QelDocBuffer::figures() {
  QelLockGuard guard(lock);
  Figures f;
  f.queued = queue.numberOfElements();
  f.newTotal = newTotal_;
  f.changedTotal = changedTotal_;
  f.otherTotal = otherTotal_;
  f.full = full();
  f.timesFull = timesFull_;
  // arrivals_ cannot be empty here: an add onto an empty deque pushes a mark, and left() keeps at
  // least two.
  if (f.queued > 0) {
    // The last mark at or before the oldest waiting id tells when it came.
    auto when = arrivals_.front().when;
    for (const Arrival& a : arrivals_) {
      // Example: marks at 0, 100 and 200 with removed_ at 150 take the time of mark 100.
      if (a.position > removed_) break;
      when = a.when;
    }
    f.oldestWaitSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - when).count();
  }
  return f;
}
