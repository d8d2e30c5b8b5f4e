// SPDX-License-Identifier: GPL-2.0-or-later
// QelAcknowledgements: the OKs that one connection owes its collector, and
// who sends them. An OK goes out only once the journal holds its record as
// the journal's mode asks (durably, or written). The connection's thread
// notes, after each burst it added, the journal position the burst's OKs
// wait for, and names this object as the burst's waiter; right after the
// round that made them due, the journal's writer sends them itself with a
// send that never waits, so no thread is woken to send two bytes. When the
// collector does not read (its socket would block) or the send failed, the
// writer hands sending back to the connection's thread, which sends (and
// waits, and sees the failure) before it receives again, and then hands it
// to the writer again. One of the two sends at a time, so the OKs of a
// connection go out whole and in the order of their records.
//
// Shared by the connection (which makes it and outlives every use of its
// socket here: close() comes before the socket goes) and the journal's
// writer (which holds it until the round it waits for is over). Without a
// journal every OK is due at once and the connection's thread sends it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "journal/QelJournal.h"
#include "kernel/lang/QelMutex.h"

class QelSocket;

class QelAcknowledgements : public QelJournalWaiter {
 public:
  // `journal` null: every OK is due at once. `stop` is the stop flag. The
  // socket must stay until close() returned.
  QelAcknowledgements(QelJournal* journal, QelSocket& socket, const std::atomic<std::int32_t>& stop)
      : journal_(journal), socket_(socket), stop_(stop) {}
  QelAcknowledgements(const QelAcknowledgements&) = delete;
  QelAcknowledgements& operator=(const QelAcknowledgements&) = delete;

  // The connection's thread:

  // `count` OKs of a burst appended at `appended` (taken only while the
  // journal times acks) wait until the journal can acknowledge `position`.
  void owe(std::uint64_t position, std::uint64_t count,
           std::chrono::steady_clock::time_point appended = {}) EXCLUDES(m_);
  // True when owe wants the time of each append.
  bool timed() const { return journal_ && journal_->timesAcks(); }
  // When sending was handed to this thread, sends every OK that is due and
  // hands sending to the writer again; else does nothing. Called before
  // every receive that may wait. Throws what QelSocket::sendBytes throws,
  // QelExcSocketInterrupt too when the collector does not read its OKs and
  // a stop is asked for.
  void sendHandedBack() EXCLUDES(m_);
  // The connection ends in order: takes sending over for good and sends
  // every OK it owes, waiting for the journal; once the stop flag is set it
  // waits at most kStopPatience more, and the OKs still owed then are never
  // sent. Throws as sendHandedBack.
  void finish() EXCLUDES(m_);
  // The connection ends: from here on the writer never touches the socket
  // (waits for a send of the writer's that is under way). Called before the
  // socket goes, on every way out.
  void close() EXCLUDES(m_);
  // True when the stop flag is set and kStopPatience has passed since it was
  // first seen here.
  bool patienceSpent();

  // The journal's writer: sends the OKs that are due now, without waiting.
  void acknowledgeable(std::uint64_t position) override EXCLUDES(m_);

  static constexpr std::chrono::seconds kStopPatience{5};

 private:
  struct Owed {
    std::uint64_t position;
    std::uint64_t count;
    std::chrono::steady_clock::time_point appended;  // while the journal times acks
  };
  // Every record before this position may be acknowledged.
  std::uint64_t acknowledgeablePosition() const;
  // Moves the OKs owed up to `position` to the due ones.
  void makeDue(std::uint64_t position) REQUIRES(m_);
  // `bytes` more of the due OKs went out.
  void sent(std::uint64_t bytes) REQUIRES(m_);
  // Sends `bytes` of the due OKs from the connection's thread, waiting while
  // the collector does not read; under none of the locks.
  void sendWaiting(std::uint64_t from, std::uint64_t bytes) EXCLUDES(m_);

  // Constant after construction.
  QelJournal* const journal_;
  QelSocket& socket_;
  const std::atomic<std::int32_t>& stop_;

  QelMutex m_;
  QelCondVar writerDone_;  // the writer's send is over
  // State below is guarded by m_.
  std::deque<Owed> owed_ GUARDED_BY(m_);        // not yet due, in record order
  std::uint64_t dueBytes_ GUARDED_BY(m_) = 0;   // bytes of the OKs made due so far
  std::uint64_t sentBytes_ GUARDED_BY(m_) = 0;  // ... of them sent (an OK may go out in two parts)
  // Due, by the byte they end at.
  std::deque<std::pair<std::uint64_t, Owed>> timed_ GUARDED_BY(m_);
  bool connectionSends_ GUARDED_BY(m_) = false;  // sending is the connection thread's
  bool writerSending_ GUARDED_BY(m_) = false;    // the writer sends, outside m_
  bool open_ GUARDED_BY(m_) = true;              // the socket is there

  // The connection thread's own.
  std::optional<std::chrono::steady_clock::time_point> giveUpAt_;
};
