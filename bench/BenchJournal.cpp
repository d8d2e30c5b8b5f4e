// SPDX-License-Identifier: GPL-2.0-or-later
// The journal: what an OK that is a promise costs. Collectors that wait for
// every OK against a raw server that commits in groups; a stream with an OK
// every 1,024 records with and without the journal; replay speed and the
// journal's bytes per id.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/BenchIndexer.h"
#include "bench/BenchTable.h"
#include "bench/RawSink.h"
#include "common/QelIndexerGlobals.h"
#include "intake/QelDocBuffer.h"
#include "journal/QelJournal.h"
#include "journal/QelJournalFormat.h"
#include "kernel/lang/QelException.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t folderBytes(const std::string& folder) {
  std::uint64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (qelSegmentFirst(e.path().filename().string())) n += e.file_size();
  }
  return n;
}

// A collector that streams: one thread sends records without a pause, every
// `ackEvery`-th asking for an OK, another counts the OKs as they come; the
// time ends with the last OK. The sender only sends and the reader only
// receives, so each keeps to its half of the socket.
double streamedRate(int port, std::uint64_t count, std::uint64_t ackEvery, std::int32_t first) {
  QelCollectorClient client("127.0.0.1", port);
  const std::uint64_t oks = count / ackEvery;
  std::atomic<std::uint64_t> got{0};
  const auto start = Clock::now();
  std::thread reader([&] {
    QelBuffer buffer(4096);
    std::uint64_t bytes = 0;
    while (bytes < oks * kReplyOkSize) {
      try {
        bytes += static_cast<std::uint64_t>(client.socket().recv(buffer));
      } catch (const QelExcSocketInterrupt&) {
      }
    }
    got = bytes / kReplyOkSize;
  });
  constexpr std::uint64_t kChunk = 2048;
  std::string chunk(kChunk * kRecordSize, ' ');
  for (std::uint64_t sent = 0; sent < count;) {
    const std::uint64_t n = std::min(kChunk, count - sent);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t index = sent + i;
      qelFormatRecord(chunk.data() + i * kRecordSize, first + static_cast<std::int32_t>(index),
                      kKindNew, (index + 1) % ackEvery == 0, "stream");
    }
    client.sendBytes(chunk.data(), n * kRecordSize);
    sent += n;
  }
  reader.join();
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

void waitingCollectors() {
  constexpr int kCollectors = 16;
  constexpr std::uint64_t kRecords = 16 * 4000;
  BenchIndexer indexer(3600, 3600);
  RawSink::Options commits;
  commits.commitFile = indexer.home() + "/raw-commits";
  RawSinkProcess sink(commits);
  std::int32_t nextId = 1, sinkId = 1;
  double mine = benchRate(benchBest(indexer.port(), kRecords, kCollectors, 1, nextId, 2));
  double raw = benchRate(benchBest(sink.port(), kRecords, kCollectors, 1, sinkId, 2));
  benchRow("16 collectors waiting for every OK", "acks/s", mine, "raw group commit, 16 conns", raw,
           ">= 30000 and ratio >= 0.8");
  const double bytes = static_cast<double>(folderBytes(indexer.home() + "/journal/qelwebs"));
  benchRow("journal bytes per id, groups of 16", "bytes", bytes / static_cast<double>(nextId - 1),
           "an id alone", 4, "<= 8");
}

void streaming() {
  constexpr std::uint64_t kRecords = 5000000, kAckEvery = 1024;
  BenchIndexer durable(3600, 3600, -1, "fsync");
  BenchIndexer off(3600, 3600, -1, "off");
  double best = 0, bestOff = 0;
  for (int run = 0; run < 3; ++run) {  // taking turns, the best of each
    best = std::max(best, streamedRate(durable.port(), kRecords, kAckEvery, 1 + run * 10000000));
    bestOff = std::max(bestOff, streamedRate(off.port(), kRecords, kAckEvery, 1 + run * 10000000));
  }
  benchRow("stream, an OK every 1,024, journal fsync", "rec/s", best, "the same, journal off",
           bestOff, "ratio >= 0.8");
}

void replay() {
  constexpr std::size_t kRecords = 10000000, kBurst = 256;
  char tmpl[] = "/tmp/qeljournal-XXXXXX";
  const std::string folder = std::string(::mkdtemp(tmpl)) + "/journal";
  {
    QelJournal journal(folder, QelJournalMode::write);
    journal.replay([](const std::int32_t*, const std::uint8_t*, std::size_t) {});
    std::vector<std::int32_t> ids(kBurst);
    std::vector<std::uint8_t> kinds(kBurst, 0);
    for (std::size_t at = 0; at < kRecords; at += kBurst) {
      for (std::size_t i = 0; i < kBurst; ++i) ids[i] = static_cast<std::int32_t>(at + i);
      while (!journal.waitForRoom(std::chrono::seconds(1))) {
      }
      journal.append(ids.data(), kinds.data(), kBurst);
    }
    journal.close();
  }
  const std::uint64_t bytes = folderBytes(folder);
  // Baseline: reading the same files whole, with nothing done to them.
  double rawSeconds;
  {
    const auto start = Clock::now();
    std::uint64_t read = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (!qelSegmentFirst(e.path().filename().string())) continue;
      read += QelFile(e.path().string(), QelFile::readOnly).readAll().size();
    }
    rawSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (read != bytes)
      std::printf("  (read %llu bytes of %llu)\n", static_cast<unsigned long long>(read),
                  static_cast<unsigned long long>(bytes));
  }
  QelIndexerGlobals globals;
  QelDocBuffer buffer;
  QelJournal journal(folder, QelJournalMode::write);
  QelJournal::TakenUp taken = journal.replay(
      [&](const std::int32_t* ids, const std::uint8_t*, std::size_t n) { buffer.takeUp(ids, n); });
  journal.close();
  benchRow("replay of 10 million ids", "ids/s", static_cast<double>(taken.records) / taken.seconds,
           "reading the files only", static_cast<double>(kRecords) / rawSeconds, ">= 10e6 ids/s");
  benchRow("journal bytes per id, bursts of 256", "bytes", static_cast<double>(bytes) / kRecords,
           "an id alone", 4, "<= 8");
  std::filesystem::remove_all(std::filesystem::path(folder).parent_path());
}

}  // namespace

void benchJournal() {
  waitingCollectors();
  streaming();
  replay();
}
