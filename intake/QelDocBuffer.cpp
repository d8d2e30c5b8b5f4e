// QelDocBuffer: guarded queue of ids with two totals, kept in step with the
// journal.
#include "intake/QelDocBuffer.h"

#include "journal/QelJournal.h"

void QelDocBuffer::addDocument(std::int32_t docId, DocKind kind) { addDocuments(&docId, &kind, 1); }

std::uint64_t QelDocBuffer::addDocuments(const std::int32_t* docIds, const DocKind* kinds,
                                         std::size_t count) {
  QelLockGuard guard(lock);
  queue.addMany(docIds, count);
  for (std::size_t i = 0; i < count; ++i) {
    if (kinds[i] == newDocument) {
      ++newCount;
    } else if (kinds[i] == changedDocument) {
      ++changedCount;
    }
  }
  if (!journal_) return 0;
  return journal_->append(docIds, reinterpret_cast<const std::uint8_t*>(kinds), count);
}

void QelDocBuffer::takeUp(const std::int32_t* docIds, std::size_t count) {
  QelLockGuard guard(lock);
  queue.addMany(docIds, count);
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
  if (maxCount > 0) queue.moveFirstTo(target, static_cast<std::size_t>(maxCount));
}

void QelDocBuffer::returnDocuments(QelDocQueue& batch) {
  QelLockGuard guard(lock);
  queue.prependAll(batch);
}

void QelDocBuffer::documentsIndexed(std::uint64_t count) {
  if (journal_) journal_->consumed(count);
}
