// SPDX-License-Identifier: GPL-2.0-or-later
// QelCollectorClient: records, acknowledgements and generated load.
#include "collector/QelCollectorClient.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "kernel/lang/QelException.h"

QelCollectorClient::QelCollectorClient(const std::string& host, long port, const std::string& from)
    : socket_(QelSocket::connect(host, port, from)) {}

void QelCollectorClient::send(std::int32_t docId, int kind, bool ack, long ackTimeoutSeconds) {
  char record[kRecordSize];
  // The record is built in a stack buffer of exactly kRecordSize bytes and sent whole before any
  // wait.
  qelFormatRecord(record, docId, kind, ack);
  socket_->sendBytes(record, sizeof record);
  if (ack) waitForOk(ackTimeoutSeconds);
}

void QelCollectorClient::waitForOk(long timeoutSeconds) {
  // got survives interrupted receives, so bytes already read are kept. Each QelExcSocketInterrupt
  // counts as one toward timeoutSeconds, and a closed connection becomes a fatal error carrying
  // kErrSocketEnd.
  long got = 0;
  long waited = 0;
  while (got < static_cast<long>(kReplyOkSize)) {
    try {
      got += socket_->recv(reply_, got);
    } catch (const QelExcSocketInterrupt&) {
      if (++waited >= timeoutSeconds) {
        throw QelExcFatal("Collector", kErrSocketInterrupt,
                          "no OK from " + socket_->peerAddress() + " within " +
                              std::to_string(timeoutSeconds) + " seconds");
      }
    } catch (const QelExcSocketConnectionEnd&) {
      throw QelExcFatal("Collector", kErrSocketEnd,
                        "the indexer closed the connection before its OK");
    }
  }
  // Only once all kReplyOkSize bytes are in is the reply compared with kReplyOk.
  if (std::memcmp(reply_.data(), kReplyOk, kReplyOkSize) != 0) {
    throw QelExcFatal("Collector", kErrUnexpectedReply,
                      "the indexer answered \"" +
                          std::string(reinterpret_cast<const char*>(reply_.data()), kReplyOkSize) +
                          "\" instead of OK");
  }
}

namespace {

void sendConnection(const std::string& host, long port, std::int32_t firstId, std::uint64_t count,
                    std::uint64_t ackEvery, int kind, std::vector<double>& roundTrips) {
  QelCollectorClient client(host, port);
  constexpr std::uint64_t kChunk = 2048;
  // Records are sent in batches of up to 2048. A batch ends right after a record that asks for OK,
  // so no record goes out while an OK is awaited.
  std::vector<char> chunk(kChunk * kRecordSize);
  std::uint64_t sent = 0;
  while (sent < count) {
    std::size_t filled = 0;
    bool waits = false;
    while (sent + filled < count && filled < kChunk) {
      std::uint64_t index = sent + filled;
      // A record asks for OK when it is the connection's last or every ackEvery-th. With count 5
      // and ackEvery 2, indexes 1, 3 and 4 ask, giving batches [0,1], [2,3] and [4]; with ackEvery
      // 0 only the last asks.
      bool ack = index + 1 == count || (ackEvery > 0 && (index + 1) % ackEvery == 0);
      qelFormatRecord(chunk.data() + filled * kRecordSize,
                      static_cast<std::int32_t>(firstId + static_cast<std::int64_t>(index)), kind,
                      ack, "qelcollect-gen");
      ++filled;
      if (ack) {
        waits = true;
        break;
      }
    }
    // The round trip is timed from before the batch is sent until its OK, so it includes sending
    // the whole batch.
    auto start = std::chrono::steady_clock::now();
    client.sendBytes(chunk.data(), filled * kRecordSize);
    if (waits) {
      client.waitForOk();
      roundTrips.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    sent += filled;
  }
}

}  // namespace

QelLoadResult qelGenerateLoad(const std::string& host, long port, std::uint64_t count,
                              int connections, std::uint64_t ackEvery, std::int32_t firstId,
                              int kind) {
  if (connections < 1) connections = 1;
  std::vector<std::vector<double>> trips(static_cast<std::size_t>(connections));
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  std::uint64_t next = 0;
  for (int c = 0; c < connections; ++c) {
    // Spreads the remainder over the first connections. With count 10 and 3 connections the shares
    // are 4, 3, 3 and the first ids firstId, +4, +7.
    std::uint64_t share =
        count / static_cast<std::uint64_t>(connections) +
        (static_cast<std::uint64_t>(c) < count % static_cast<std::uint64_t>(connections) ? 1 : 0);
    std::int32_t first = static_cast<std::int32_t>(firstId + static_cast<std::int64_t>(next));
    next += share;
    // Each thread writes only trips[c] and failures[c], so no lock is needed. A thread whose share
    // is 0 (count below connections) never connects.
    threads.emplace_back([&, c, share, first] {
      try {
        if (share > 0) sendConnection(host, port, first, share, ackEvery, kind, trips[c]);
      } catch (...) {
        failures[c] = std::current_exception();
      }
    });
  }
  for (auto& t : threads) t.join();
  QelLoadResult result;
  // seconds spans every thread from before the first starts until the last is joined.
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.records = count;
  // After all threads are joined, the first failure in connection order is rethrown and no round
  // trips are returned.
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  for (auto& t : trips)
    result.roundTripMicros.insert(result.roundTripMicros.end(), t.begin(), t.end());
  return result;
}

// Works on its own copy, so sorting leaves the caller's values alone. Rounds to the nearest rank:
// with 4 values and p 50, 0.5 × 3 + 0.5 gives index 2. The min keeps p above 100 inside the
// vector.
double qelPercentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t i =
      static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}
