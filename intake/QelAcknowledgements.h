// QelAcknowledgements: the OKs that one connection owes its collector. An OK
// goes out only once the journal holds its record as the journal's mode asks
// (durably, or written), so a connection notes, after each burst it added,
// the journal position the burst's OKs wait for, and sends every OK that is
// due in one send. Used by its connection's thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

class QelJournal;
class QelSocket;

class QelAcknowledgements {
 public:
  // `journal` null: every OK is due at once. `stop` is the stop flag.
  QelAcknowledgements(QelJournal* journal, QelSocket& socket, const std::atomic<std::int32_t>& stop)
      : journal_(journal), socket_(socket), stop_(stop) {}
  QelAcknowledgements(const QelAcknowledgements&) = delete;
  QelAcknowledgements& operator=(const QelAcknowledgements&) = delete;

  // `count` OKs of a burst appended at `appended` (taken only while the
  // journal times acks) wait until the journal can acknowledge `position`.
  void owe(std::uint64_t position, std::uint64_t count,
           std::chrono::steady_clock::time_point appended = {});
  // True when owe wants the time of each append.
  bool timed() const;
  // Sends every OK that is due. With `wait`, waits for the journal until all
  // are due; once the stop flag is set it waits at most kStopPatience more,
  // and the OKs still owed then are never sent. Throws what
  // QelSocket::sendBytes throws, QelExcSocketInterrupt too when the
  // collector does not read its OKs and a stop is asked for.
  void sendDue(bool wait);
  bool empty() const { return owed_.empty(); }
  // True when the stop flag is set and kStopPatience has passed since it was
  // first seen here.
  bool patienceSpent();

  static constexpr std::chrono::seconds kStopPatience{5};

 private:
  struct Owed {
    std::uint64_t position;
    std::uint64_t count;
    std::chrono::steady_clock::time_point appended;  // while the journal times acks
  };
  void send(std::uint64_t count);

  QelJournal* const journal_;
  QelSocket& socket_;
  const std::atomic<std::int32_t>& stop_;
  std::deque<Owed> owed_;
  std::deque<Owed> timed_;  // due and being sent, while the journal times acks
  std::optional<std::chrono::steady_clock::time_point> giveUpAt_;
};
