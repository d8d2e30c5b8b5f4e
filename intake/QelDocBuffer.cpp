// QelDocBuffer: guarded queue of ids with two totals, kept in step with the
// journal.
#include "intake/QelDocBuffer.h"

#include "journal/QelJournal.h"

void QelDocBuffer::addDocument(std::int32_t docId, DocKind kind) { addDocuments(&docId, &kind, 1); }

std::uint64_t QelDocBuffer::addDocuments(const std::int32_t* docIds, const DocKind* kinds,
                                         std::size_t count,
                                         const std::shared_ptr<QelJournalWaiter>& waiter) {
  QelLockGuard guard(lock);
  queue.addMany(docIds, count);
  arrived(count);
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
  QelLockGuard guard(lock);
  queue.addMany(docIds, count);
  arrived(count);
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
  left(before - queue.numberOfElements());
}

void QelDocBuffer::returnDocuments(QelDocQueue& batch) {
  QelLockGuard guard(lock);
  removed_ -= batch.numberOfElements();
  queue.prependAll(batch);
}

void QelDocBuffer::documentsIndexed(std::uint64_t count) {
  if (journal_) journal_->consumed(count);
}

void QelDocBuffer::arrived(std::size_t count) {
  const auto now = std::chrono::steady_clock::now();
  if (arrivals_.empty() || now - arrivals_.back().when >= std::chrono::seconds(1)) {
    arrivals_.push_back({added_, now});
  }
  added_ += count;
}

void QelDocBuffer::left(std::uint64_t count) {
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
  if (f.queued > 0) {
    // The last mark at or before the oldest waiting id tells when it came.
    auto when = arrivals_.front().when;
    for (const Arrival& a : arrivals_) {
      if (a.position > removed_) break;
      when = a.when;
    }
    f.oldestWaitSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - when).count();
  }
  return f;
}
