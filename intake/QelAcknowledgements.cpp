// SPDX-License-Identifier: GPL-2.0-or-later
// QelAcknowledgements: OKs sent once the journal holds their records, by the
// journal's writer or, when the collector does not read, by the connection.
#include "intake/QelAcknowledgements.h"

#include <string>

#include "common/QelFigures.h"
#include "kernel/os/QelSocket.h"
#include "wire/QelCollectorRecord.h"

namespace {

// "OKOK...": any run of OK bytes, from the first byte of an OK or its second.
constexpr std::uint64_t kOksAtOnce = 2048;
const std::string& okBytes() {
  static const std::string many = [] {
    std::string s;
    for (std::uint64_t i = 0; i <= kOksAtOnce; ++i) s += kReplyOk;
    return s;
  }();
  return many;
}

}  // namespace

std::uint64_t QelAcknowledgements::acknowledgeablePosition() const {
  return journal_ ? journal_->acknowledgeable() : UINT64_MAX;
}

void QelAcknowledgements::makeDue(std::uint64_t position) {
  m_.assertHeld();
  while (!owed_.empty() && owed_.front().position <= position) {
    dueBytes_ += owed_.front().count * kReplyOkSize;
    if (timed()) timed_.emplace_back(dueBytes_, owed_.front());
    owed_.pop_front();
  }
}

void QelAcknowledgements::sent(std::uint64_t bytes) {
  m_.assertHeld();
  const std::uint64_t before = sentBytes_;
  sentBytes_ += bytes;
  qelFigures().acks += sentBytes_ / kReplyOkSize - before / kReplyOkSize;
  while (!timed_.empty() && timed_.front().first <= sentBytes_) {
    journal_->ackSent(timed_.front().second.appended, timed_.front().second.position);
    timed_.pop_front();
  }
}

void QelAcknowledgements::owe(std::uint64_t position, std::uint64_t count,
                              std::chrono::steady_clock::time_point appended) {
  if (count == 0) return;
  QelMutexLock lock(m_);
  if (!owed_.empty() && owed_.back().position == position) {
    owed_.back().count += count;
  } else {
    owed_.push_back({position, count, appended});
  }
  // Due already: the writer may have told this object before the OKs were
  // noted, so this thread sends them before it receives again. (While the
  // writer sends, it looks for more before it stops.)
  if (!connectionSends_ && !writerSending_ && acknowledgeablePosition() >= position)
    connectionSends_ = true;
}

void QelAcknowledgements::acknowledgeable(std::uint64_t position) {
  QelMutexLock lock(m_);
  if (!open_ || connectionSends_ || writerSending_) return;
  makeDue(position);
  if (dueBytes_ == sentBytes_) return;
  writerSending_ = true;
  while (dueBytes_ > sentBytes_) {
    const std::uint64_t from = sentBytes_;
    const std::uint64_t length = std::min(dueBytes_ - from, kOksAtOnce * kReplyOkSize);
    m_.unlock();
    const long n = socket_.sendNow(okBytes().data() + from % kReplyOkSize, length);
    m_.lock();
    if (n > 0) sent(static_cast<std::uint64_t>(n));
    if (n < static_cast<long>(length)) {
      // The collector does not read (or the connection failed): its own
      // thread takes over, and waits there (or sees why).
      connectionSends_ = true;
      break;
    }
    if (!open_ || connectionSends_) break;  // the connection ends
    makeDue(acknowledgeablePosition());     // what was noted meanwhile
  }
  writerSending_ = false;
  if (connectionSends_ || !open_) writerDone_.notifyAll();
}

void QelAcknowledgements::sendWaiting(std::uint64_t from, std::uint64_t bytes) {
  while (bytes > 0) {
    const std::uint64_t n = std::min(bytes, kOksAtOnce * kReplyOkSize);
    socket_.sendBytes(okBytes().data() + from % kReplyOkSize, n, &stop_);
    {
      QelMutexLock lock(m_);
      sent(n);
    }
    from += n;
    bytes -= n;
  }
}

void QelAcknowledgements::sendHandedBack() {
  for (;;) {
    std::uint64_t from, bytes;
    {
      QelMutexLock lock(m_);
      if (!connectionSends_) return;
      while (writerSending_) writerDone_.wait(m_);
      makeDue(acknowledgeablePosition());
      from = sentBytes_;
      bytes = dueBytes_ - sentBytes_;
      if (bytes == 0) {
        // Every due OK is out: the writer sends the next ones. What became
        // due before this is seen here, what becomes due after it the
        // writer sees.
        connectionSends_ = false;
        return;
      }
    }
    sendWaiting(from, bytes);
  }
}

void QelAcknowledgements::finish() {
  {
    QelMutexLock lock(m_);
    connectionSends_ = true;
    while (writerSending_) writerDone_.wait(m_);
  }
  for (;;) {
    std::uint64_t from, bytes, waitFor = 0;
    {
      QelMutexLock lock(m_);
      makeDue(acknowledgeablePosition());
      from = sentBytes_;
      bytes = dueBytes_ - sentBytes_;
      if (bytes == 0 && !owed_.empty()) waitFor = owed_.front().position;
      if (bytes == 0 && waitFor == 0) return;
    }
    if (bytes > 0) {
      sendWaiting(from, bytes);
      continue;
    }
    if (patienceSpent()) {
      QelMutexLock lock(m_);
      owed_.clear();  // not durable by the end: no OK
      return;
    }
    journal_->waitAcknowledgeable(waitFor, std::chrono::milliseconds(200));
  }
}

void QelAcknowledgements::close() {
  QelMutexLock lock(m_);
  open_ = false;
  connectionSends_ = true;
  while (writerSending_) writerDone_.wait(m_);
}

bool QelAcknowledgements::patienceSpent() {
  if (stop_.load(std::memory_order_relaxed) == 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!giveUpAt_) giveUpAt_ = now + kStopPatience;
  return now >= *giveUpAt_;
}
