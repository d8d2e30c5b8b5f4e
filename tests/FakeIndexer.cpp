// SPDX-License-Identifier: GPL-2.0-or-later
// FakeIndexer: one thread accepts, one per connection reads records.
#include "tests/FakeIndexer.h"

#include <cstring>

#include "kernel/lang/QelException.h"
#include "kernel/os/QelSocket.h"
#include "wire/QelCollectorRecord.h"

namespace qeltest {

// The listening socket is shared with the acceptor thread so it lives as long as that thread does.
// accept watches stop_: an interrupt ends the loop, and any other failure only retries.
FakeIndexer::FakeIndexer(int port) {
  auto listening = std::make_shared<QelSocket>(port);
  listening->listen();
  acceptor_ = std::thread([this, listening] {
    std::vector<std::thread> threads;
    for (;;) {
      std::unique_ptr<QelSocket> s;
      try {
        s = listening->accept(stop_);
      } catch (const QelExcSocketInterrupt&) {
        break;
      } catch (const QelException&) {
        continue;
      }
      // Each reader thread holds its own share of the connection, so it outlives the loop
      // iteration.
      std::shared_ptr<QelSocket> conn(std::move(s));
      threads.emplace_back([this, conn] {
        unsigned char record[kRecordSize];
        QelBuffer buffer(static_cast<long>(kRecordSize));
        long got = 0;
        for (;;) {
          try {
            // A record may arrive in pieces; recv appends at offset got until kRecordSize bytes
            // are held.
            got += conn->recv(buffer, got);
          } catch (const QelExcSocketInterrupt&) {
            // An interrupt ends the reader only once stop_ is set.
            if (stop_.load()) return;
            continue;
          } catch (const QelException&) {
            return;
          }
          if (got < static_cast<long>(kRecordSize)) continue;
          got = 0;
          std::memcpy(record, buffer.data(), kRecordSize);
          QelRecord r;
          // A record that does not parse ends this connection's thread.
          if (!qelParseRecord(record, r)) return;
          {
            std::lock_guard<std::mutex> lock(m_);
            records_.push_back({r.docId, r.docKind});
          }
          if (r.ackRequest && !silent_.load()) {
            try {
              conn->sendBytes(kReplyOk, kReplyOkSize, &stop_);
            } catch (const QelException&) {
              return;
            }
          }
        }
      });
    }
    // The acceptor joins every reader before it ends, so the destructor's join waits for all of
    // them.
    for (std::thread& t : threads) t.join();
  });
}

// stop_ is set before the join so that blocked accept and recv calls are interrupted and the
// threads can end.
FakeIndexer::~FakeIndexer() {
  stop_.store(1);
  acceptor_.join();
}

std::vector<FakeIndexer::Record> FakeIndexer::records() {
  std::lock_guard<std::mutex> lock(m_);
  return records_;
}

// Counts over a locked copy, so an id sent twice shows 2.
std::map<std::int32_t, int> FakeIndexer::idCounts() {
  std::map<std::int32_t, int> out;
  for (const Record& r : records()) ++out[r.id];
  return out;
}

}  // namespace qeltest
