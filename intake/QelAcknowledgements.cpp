// QelAcknowledgements: OKs sent once the journal holds their records.
#include "intake/QelAcknowledgements.h"

#include <string>

#include "common/QelFigures.h"
#include "intake/QelCollectorRecord.h"
#include "journal/QelJournal.h"
#include "kernel/os/QelSocket.h"

bool QelAcknowledgements::timed() const { return journal_ && journal_->timesAcks(); }

void QelAcknowledgements::owe(std::uint64_t position, std::uint64_t count,
                              std::chrono::steady_clock::time_point appended) {
  if (count == 0) return;
  if (!owed_.empty() && owed_.back().position == position) {
    owed_.back().count += count;
  } else {
    owed_.push_back({position, count, appended});
  }
}

bool QelAcknowledgements::patienceSpent() {
  if (stop_.load(std::memory_order_relaxed) == 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!giveUpAt_) giveUpAt_ = now + kStopPatience;
  return now >= *giveUpAt_;
}

void QelAcknowledgements::sendDue(bool wait) {
  std::uint64_t due = 0;
  while (!owed_.empty()) {
    const Owed& o = owed_.front();
    if (!journal_ || journal_->acknowledgeable() >= o.position) {
      due += o.count;
      if (journal_ && journal_->timesAcks()) timed_.push_back(o);
      owed_.pop_front();
      continue;
    }
    if (!wait) break;
    if (patienceSpent()) {
      owed_.clear();  // not durable by the end: no OK
      break;
    }
    journal_->waitAcknowledgeable(o.position, std::chrono::milliseconds(200));
  }
  send(due);
  for (const Owed& o : timed_) journal_->ackSent(o.appended, o.position);
  timed_.clear();
}

void QelAcknowledgements::send(std::uint64_t count) {
  if (count == 0) return;
  static const std::string many = [] {
    std::string s;
    for (int i = 0; i < 1024; ++i) s += kReplyOk;
    return s;
  }();
  while (count > 0) {
    const std::uint64_t n = count < 1024 ? count : 1024;
    socket_.sendBytes(many.data(), n * kReplyOkSize, &stop_);
    count -= n;
    qelFigures().acks += n;
  }
}
