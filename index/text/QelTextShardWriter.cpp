// SPDX-License-Identifier: GPL-2.0-or-later
// QelTextShardWriter: one shard's thread of adds and commits.
#include "index/text/QelTextShardWriter.h"

#include <utility>

namespace {

// The most operations handed and not yet done.
constexpr std::size_t kQueueBound = 64;

}  // namespace

QelTextShardWriter::QelTextShardWriter(unsigned shard, Xapian::WritableDatabase db, CommitSeam seam)
    : shard_(shard), seam_(std::move(seam)), db_(std::move(db)) {
  // No other thread sees the writer before its thread starts below: no
  // lock is needed here.
  position_ = qelDecodeTextPosition(db_.get_metadata(kTextPositionKey));
  documents_ = static_cast<std::uint32_t>(db_.get_doccount());
  thread_ = std::thread([this] { run(); });
}

QelTextShardWriter::~QelTextShardWriter() {
  {
    QelMutexLock lock(m_);
    stop_ = true;
    changed_.notifyAll();
  }
  thread_.join();
  try {
    db_.close();  // a transaction in progress is cancelled
  } catch (const Xapian::Error&) {
  }
}

void QelTextShardWriter::post(std::function<void()> op) {
  QelMutexLock lock(m_);
  // A writer that falls behind holds the indexing thread back, rather
  // than the documents it has not written yet piling up.
  while (!failure_ && ops_.size() >= kQueueBound) changed_.wait(m_);
  if (failure_) return;
  ops_.push_back(std::move(op));
  changed_.notifyAll();
}

void QelTextShardWriter::begin() {
  if (!inTransaction_) {
    db_.begin_transaction(true);
    inTransaction_ = true;
  }
}

void QelTextShardWriter::replace(Xapian::docid local, Xapian::Document document) {
  post([this, local, document = std::move(document)] {
    begin();
    db_.replace_document(local, document);
  });
}

void QelTextShardWriter::remove(std::string idTerm) {
  post([this, idTerm = std::move(idTerm)] {
    begin();
    db_.delete_document(idTerm);
  });
}

void QelTextShardWriter::commit(const QelTextPosition& position) {
  post([this, position] {
    begin();
    db_.set_metadata(kTextPositionKey, qelEncodeTextPosition(position));
    if (seam_) seam_(shard_);
    db_.commit_transaction();
    inTransaction_ = false;
    documents_ = static_cast<std::uint32_t>(db_.get_doccount());
    QelMutexLock lock(m_);
    position_ = position;
  });
}

void QelTextShardWriter::wait() {
  QelMutexLock lock(m_);
  while (!failure_ && (!ops_.empty() || busy_)) changed_.wait(m_);
  if (failure_) std::rethrow_exception(failure_);
}

QelTextPosition QelTextShardWriter::position() const {
  QelMutexLock lock(m_);
  return position_;
}

void QelTextShardWriter::run() {
  for (;;) {
    std::function<void()> op;
    {
      QelMutexLock lock(m_);
      while (!stop_ && ops_.empty()) changed_.wait(m_);
      if (ops_.empty()) return;  // stopped, all done
      if (stop_) {
        // Ended: what is not done is dropped, as in a crash.
        ops_.clear();
        changed_.notifyAll();
        return;
      }
      op = std::move(ops_.front());
      ops_.pop_front();
      busy_ = true;
    }
    std::exception_ptr failed;
    try {
      op();
    } catch (...) {
      failed = std::current_exception();
    }
    QelMutexLock lock(m_);
    busy_ = false;
    if (failed) {
      failure_ = failed;
      ops_.clear();
    }
    changed_.notifyAll();
  }
}
