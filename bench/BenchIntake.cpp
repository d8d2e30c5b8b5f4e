// SPDX-License-Identifier: GPL-2.0-or-later
// Intake: records per second against a raw TCP sink, the acknowledged round
// trip against a raw ping-pong, memory per waiting id and per open
// connection, and the stop latency.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchIndexer.h"
#include "bench/BenchTable.h"
#include "bench/RawSink.h"
#include "common/QelThread.h"
#include "kernel/os/QelSocket.h"

void benchIntake(std::uint64_t n) {
  BenchIndexer indexer(3600, 3600);  // the journal as configured by default
  std::int32_t nextId = 1;
  for (int connections : {1, 4}) {
    RawSinkProcess sink(RawSink::Options{});
    std::int32_t sinkId = 1;
    double mine = benchRate(benchBest(indexer.port(), n, connections, 0, nextId, 3));
    double raw = benchRate(benchBest(sink.port(), n, connections, 0, sinkId, 3));
    std::string name = "intake, acks off, " + std::to_string(connections) + " connection" +
                       (connections > 1 ? "s" : "");
    benchRow(name.c_str(), "rec/s", mine, "raw TCP sink", raw,
             connections == 1 ? ">= 10e6 and ratio >= 0.25" : "ratio >= 0.25");
  }
}

namespace {

// Microseconds of appending 8 bytes to a file in `folder` and fdatasync.
double appendAndSync(int fd, off_t& end) {
  const auto start = std::chrono::steady_clock::now();
  if (::pwrite(fd, "12345678", 8, end) != 8 || ::fdatasync(fd) != 0) std::perror("bench: sync");
  end += 8;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// A round trip costs 14-17 us when both ends share a CPU and 45-95 us when
// they do not, for any server; so the client and the servers run on CPU 0,
// and the servers take turns in small blocks. With the journal, the
// baseline adds to each raw round trip one append of 8 bytes and its
// fdatasync, in the indexer's own home.
void benchAckedRoundTrip() {
  constexpr int kCpu = 0, kBlocks = 10, kPerBlock = 1000;
  BenchIndexer off(3600, 3600, kCpu, "off");
  BenchIndexer durable(3600, 3600, kCpu, "fsync");
  RawSink::Options pinned;
  pinned.cpu = kCpu;
  RawSinkProcess sink(pinned);
  const std::string syncFile = durable.home() + "/sync-baseline";
  int fd = ::open(syncFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  off_t end = 0;
  pinToCpu(kCpu);
  std::vector<double> mineOff, mineDurable, raw, rawPlusSync;
  std::int32_t nextId = 1, sinkId = 1;
  for (int b = 0; b < kBlocks; ++b) {
    QelLoadResult m = qelGenerateLoad("127.0.0.1", off.port(), kPerBlock, 1, 1, nextId);
    QelLoadResult d = qelGenerateLoad("127.0.0.1", durable.port(), kPerBlock, 1, 1, nextId);
    nextId += kPerBlock;
    QelLoadResult r = qelGenerateLoad("127.0.0.1", sink.port(), kPerBlock, 1, 1, sinkId);
    sinkId += kPerBlock;
    mineOff.insert(mineOff.end(), m.roundTripMicros.begin(), m.roundTripMicros.end());
    mineDurable.insert(mineDurable.end(), d.roundTripMicros.begin(), d.roundTripMicros.end());
    raw.insert(raw.end(), r.roundTripMicros.begin(), r.roundTripMicros.end());
    for (double trip : r.roundTripMicros) rawPlusSync.push_back(trip + appendAndSync(fd, end));
  }
  pinToCpu(-1);
  ::close(fd);
  benchNote(("round trips: the client, the indexers and the raw server, each a process of its "
             "own, all on CPU " +
             std::to_string(kCpu) + "; " + std::to_string(kBlocks) + " blocks of " +
             std::to_string(kPerBlock) + " each, taking turns")
                .c_str());
  for (double p : {50.0, 99.0}) {
    const std::string pct = std::to_string(static_cast<int>(p));
    benchRow(("acked round trip, journal off, p" + pct).c_str(), "us", qelPercentile(mineOff, p),
             "raw ping-pong", qelPercentile(raw, p), "ratio <= 1.5");
  }
  for (double p : {50.0, 99.0}) {
    const std::string pct = std::to_string(static_cast<int>(p));
    benchRow(("acked round trip, journal fsync, p" + pct).c_str(), "us",
             qelPercentile(mineDurable, p), "raw ping-pong + fdatasync",
             qelPercentile(rawPlusSync, p), "ratio <= 1.2");
  }
}

namespace {

void memoryPerWaitingId() {
  constexpr std::uint64_t kIds = 10000000;
  BenchIndexer indexer(3600, 3600);
  long before = indexer.residentKiB();
  std::int32_t nextId = 1;
  benchBest(indexer.port(), kIds, 1, 0, nextId, 1);
  double mine = static_cast<double>(indexer.residentKiB() - before) * 1024.0 / kIds;
  // Baseline: the same ids in a plain array of 32-bit numbers in this process.
  long selfBefore = residentKiB(::getpid());
  std::vector<std::int32_t> plain(kIds);
  for (std::uint64_t i = 0; i < kIds; ++i) plain[i] = static_cast<std::int32_t>(i);
  double base = static_cast<double>(residentKiB(::getpid()) - selfBefore) * 1024.0 / kIds;
  benchRow("memory per waiting id (10 million)", "bytes", mine, "plain int32 array", base,
           "<= 5 bytes");
}

void memoryPerConnection() {
  constexpr int kConnections = 1000;
  BenchIndexer indexer(3600, 3600);
  long before = indexer.residentKiB();
  std::vector<std::unique_ptr<QelCollectorClient>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<QelCollectorClient>("127.0.0.1", indexer.port()));
    clients.back()->send(c, kKindNew, true);
  }
  double mine = static_cast<double>(indexer.residentKiB() - before) / kConnections;
  clients.clear();
  // Baseline: a raw sink's thread per connection, with the indexer's stack
  // and receive-buffer sizes.
  double base;
  {
    RawSink::Options same;
    same.stackSize = qelWorkerStackSize();
    same.bufferSize = QelSocket::kReadAhead;
    RawSinkProcess sink(same);
    const long sinkBefore = residentKiB(sink.pid());
    for (int c = 0; c < kConnections; ++c) {
      clients.push_back(std::make_unique<QelCollectorClient>("127.0.0.1", sink.port()));
      clients.back()->send(c, kKindNew, true);
    }
    base = static_cast<double>(residentKiB(sink.pid()) - sinkBefore) / kConnections;
    clients.clear();
  }
  benchRow("memory per open connection (1000)", "KiB", mine, "raw thread, same sizes", base,
           "<= 64 KiB");
}

}  // namespace

void benchMemory() {
  memoryPerWaitingId();
  memoryPerConnection();
}

void benchStopLatency() {
  constexpr int kInterval = 1;
  BenchIndexer indexer(kInterval, 1);
  std::this_thread::sleep_for(std::chrono::seconds(12));  // the scheduler runs from 10 s on
  double seconds = indexer.stopSeconds();
  benchRow("stop latency, Ctrl+C to exit - grace", "s", seconds - kInterval, "wait step (interval)",
           kInterval, "about 1 s + one wait step");
}
