// SPDX-License-Identifier: GPL-2.0-or-later
// Durable acknowledgements beside Redis: C collectors that each wait for
// every OK against the indexer (journal = fsync), against Redis with every
// write fsynced before its reply (redis-benchmark -t rpush -P 1 -c C), and
// against the raw group-commit server, with the same number of requests,
// the journal and both peers' files on the same filesystem (/tmp), and the
// three taking turns in blocks so that each meets the same conditions; the
// medians of the turns, and the ratios of the turns next to each other.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/AckedLoad.h"
#include "bench/BenchIndexer.h"
#include "bench/BenchTable.h"
#include "bench/RawSink.h"
#include "bench/RedisPeer.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

void benchPeers() {
  if (!RedisPeer::available()) {
    benchNote("redis-server or redis-benchmark is not installed (scripts/deps.sh bench): no peer");
    return;
  }
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  benchNote(("durable OKs beside Redis: load average before " + load).c_str());
  constexpr int kBlocks = 5;
  BenchIndexer indexer(3600, 3600);
  RawSink::Options commits;
  commits.commitFile = indexer.home() + "/raw-commits";
  RawSinkProcess raw(commits);
  RedisPeer redis;
  std::int32_t nextId = 1, rawId = 1;
  for (int collectors : {1, 16, 64, 256}) {
    const std::uint64_t requests = collectors == 1 ? 4000 : collectors == 16 ? 32000 : 64000;
    std::vector<double> mine, peer, base;
    for (int b = 0; b < kBlocks; ++b) {  // each block in another order
      for (int turn = 0; turn < 3; ++turn) {
        switch ((b + turn) % 3) {
          case 0:
            mine.push_back(benchAckedLoad(indexer.port(), collectors, requests, nextId));
            break;
          case 1:
            peer.push_back(redis.rpushRate(collectors, requests));
            break;
          default:
            base.push_back(benchAckedLoad(raw.port(), collectors, requests, rawId));
            break;
        }
      }
    }
    const std::string name = std::to_string(collectors) + " waiting for every OK, fsync";
    const std::string peerName = "Redis rpush, fsync always";
    benchRow(name.c_str(), "acks/s", median(mine), peerName.c_str(), median(peer),
             collectors == 1 ? "ratio >= 1.0" : "ratio >= 1.1");
    benchRow("  the same", "acks/s", median(mine), "raw group commit", median(base), "");
    // Turns next to each other met the same disk: their ratios, one by one.
    std::string turns = "C = " + std::to_string(collectors) + ", ratio to Redis turn by turn:";
    char one[32];
    for (int b = 0; b < kBlocks; ++b) {
      std::snprintf(one, sizeof one, " %.2f", mine[b] / peer[b]);
      turns += one;
    }
    benchNote(turns.c_str());
  }
  benchNote(("medians of " + std::to_string(kBlocks) +
             " turns each; one client thread with epoll for the indexer and the raw server, "
             "as redis-benchmark")
                .c_str());
}
