// SPDX-License-Identifier: GPL-2.0-or-later
// QelConnection: the collector protocol.
#include "intake/QelConnection.h"

#include <cstring>

#include "common/QelConsole.h"
#include "common/QelFigures.h"
#include "common/QelStopFlags.h"
#include "common/QelThread.h"
#include "intake/QelAcknowledgements.h"
#include "intake/QelDocBuffer.h"
#include "intake/QelMalformedRecordLog.h"
#include "journal/QelJournal.h"
#include "wire/QelCollectorRecord.h"

QelConnection::QelConnection(std::unique_ptr<QelSocket> accepted, QelDocBuffer* buffer)
    : socket(std::move(accepted)), docBuffer(buffer) {
  // When this throws, the new-expression frees the object and the socket.
  qelStartThread(&QelConnection::entry, this);
}

QelConnection::~QelConnection() = default;

int QelConnection::run() {
  return qelWorkerFrame("unknown exception in QelConnection", [this] {
    serve();
    --qelFigures().connections;  // counted by the listener when it accepted
    delete this;
    return 0;
  });
}

namespace {

// Records that arrived in one burst, added to the buffer (and the journal)
// together under one hold of the lock, with the OKs they ask for.
class Burst {
 public:
  Burst(QelDocBuffer* buffer, const std::shared_ptr<QelAcknowledgements>& acks)
      : buffer_(buffer), acks_(*acks), waiter_(buffer->journal() ? acks : nullptr) {}
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  // False when the burst could not be added before the end (the buffer or
  // the journal stayed full past the stop): the connection ends then.
  bool add(std::int32_t docId, DocKind kind, bool ack) {
    ids_[count_] = docId;
    kinds_[count_] = kind;
    oks_ += ack ? 1 : 0;
    return ++count_ < kCapacity || flush();
  }
  // `sendOks`: the OKs whose sending was handed back to this thread go out
  // while it waits for room (false once the connection has failed).
  bool flush(bool sendOks = true) {
    if (count_ == 0) return true;
    // While the buffer is full (the index is slower than the collectors) or
    // the journal has no room (its disk is full), the connection stops
    // reading, and the collector's sends back up; what was added before
    // keeps getting its OKs.
    while (!buffer_->waitForRoom(std::chrono::milliseconds(200))) {
      if (acks_.patienceSpent()) return false;  // never added, never acknowledged
      if (sendOks) acks_.sendHandedBack();
    }
    const auto appended = oks_ > 0 && acks_.timed() ? std::chrono::steady_clock::now()
                                                    : std::chrono::steady_clock::time_point();
    static const std::shared_ptr<QelJournalWaiter> none;
    acks_.owe(buffer_->addDocuments(ids_, kinds_, count_, oks_ > 0 ? waiter_ : none), oks_,
              appended);
    count_ = 0;
    oks_ = 0;
    return true;
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  QelDocBuffer* buffer_;
  QelAcknowledgements& acks_;
  const std::shared_ptr<QelJournalWaiter> waiter_;  // told when the OKs are due; null: no journal
  std::int32_t ids_[kCapacity];
  DocKind kinds_[kCapacity];
  std::size_t count_ = 0;
  std::uint64_t oks_ = 0;
};

}  // namespace

void QelConnection::serve() {
  QelBuffer receiveBuffer(kRecordSize);
  QelMalformedRecordLog refusals(socket->peerAddress());
  const std::atomic<std::int32_t>& stop = stopFlag();
  // Shared with the journal's writer, which sends the OKs once they are due;
  // it lets go of the socket before the socket goes.
  auto shared = std::make_shared<QelAcknowledgements>(docBuffer->journal(), *socket, stop);
  QelAcknowledgements& acks = *shared;
  struct Closer {
    QelAcknowledgements& acks;
    ~Closer() { acks.close(); }
  } closer{acks};
  Burst burst(docBuffer, shared);
  long filled = 0;  // bytes of the record being collected
  try {
    for (;;) {
      // Nothing is held back while the connection may wait for the
      // collector: before a receive that may wait, the burst goes in (the
      // journal's writer sends its OKs once they are due), and the OKs
      // whose sending was handed back to this thread go out.
      if (socket->buffered() < static_cast<long>(kRecordSize) - filled) {
        if (!burst.flush()) return;
        acks.sendHandedBack();
      }
      if (stop.load(std::memory_order_relaxed) != 0) {
        if (burst.flush()) acks.finish();
        socket->shutdown();
        return;
      }
      // A record that lies whole in the socket's read-ahead is read there.
      const unsigned char* whole = filled == 0 ? socket->takeBuffered(kRecordSize) : nullptr;
      if (!whole) {
        try {
          filled += socket->recv(receiveBuffer, filled);
        } catch (const QelExcSocketInterrupt&) {
          continue;
        } catch (const QelExcSocketConnectionEnd&) {
          // A partial record is dropped without a reply; a collector that has
          // closed its side may still read the OKs of what it sent whole.
          if (burst.flush()) acks.finish();
          return;
        }
        if (filled < static_cast<long>(kRecordSize)) continue;
        filled = 0;
        whole = receiveBuffer.data();
      }
      const auto& record = *reinterpret_cast<const unsigned char(*)[kRecordSize]>(whole);
      QelRecord parsed;
      if (!qelParseRecord(record, parsed)) {
        if (!burst.flush()) return;  // the console line comes after what arrived before it
        refusals.refused(record, kRecordSize);
        if (refusals.inARow() >= kRefusedInARowLimit) {
          // One lost byte puts every later record out of step: the
          // collector frames anew once it connects again.
          const std::string n = std::to_string(refusals.inARow());
          consoleMessage(msgFramingLost, refusals.peer().c_str(), n.c_str());
          acks.finish();
          socket->shutdown();
          return;
        }
        continue;
      }
      refusals.accepted();
      const DocKind kind = qelDocKindOfDigit(parsed.docKind);
      if (!burst.add(parsed.docId, kind, parsed.ackRequest != 0)) return;
    }
  } catch (const QelExcSocketConnectionReset&) {
    // The records that arrived whole were added (and are in the journal):
    // they are indexed, though their OKs never reached the collector.
    burst.flush(false);
  } catch (const QelExcSocketInterrupt&) {
    // A stop while the collector did not read its OKs: the connection ends.
    burst.flush(false);
  }
}
