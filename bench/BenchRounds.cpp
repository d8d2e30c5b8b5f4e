// SPDX-License-Identifier: GPL-2.0-or-later
// Where a durable round goes: collectors that each wait for every OK, and
// the indexer's own metrics read before and after each load. For every
// acknowledged burst the indexer measures the time from its append to the
// start of the fdatasync that covered it (queued), that sync, and the time
// from the sync's end to the send of its OKs (reply); this section prints
// their means and medians beside the rate, the syncs, the OKs per sync and
// how busy the machine's CPUs were (all processes, the client's too).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/AckedLoad.h"
#include "bench/BenchIndexer.h"
#include "bench/BenchTable.h"
#include "bench/RawSink.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelSocket.h"

namespace {

// One stage's histogram between two scrapes.
struct Stage {
  double count = 0, sum = 0;
  std::vector<std::pair<double, double>> buckets;  // upper bound, cumulative count
  double mean() const { return count > 0 ? sum / count : 0; }
  // The median, interpolated within its bucket.
  double median() const {
    double lower = 0, below = 0;
    for (const auto& [bound, cumulative] : buckets) {
      if (cumulative >= count / 2) {
        const double inside = cumulative - below;
        return inside > 0 ? lower + (bound - lower) * (count / 2 - below) / inside : bound;
      }
      lower = bound;
      below = cumulative;
    }
    return lower;
  }
};

Stage stage(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
            const std::string& which) {
  const std::string name = "qelindexer_ack_stage_seconds";
  const std::string label = "stage=\"" + which + "\"";
  auto delta = [&](const std::string& key) {
    auto a = after.find(key), b = before.find(key);
    return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
  };
  Stage s;
  s.count = delta(name + "_count{" + label + "}");
  s.sum = delta(name + "_sum{" + label + "}");
  for (const auto& [key, value] : after) {
    if (key.rfind(name + "_bucket{", 0) != 0 || key.find(label) == std::string::npos) continue;
    const auto le = key.find("le=\"");
    const std::string bound = key.substr(le + 4, key.find('"', le + 4) - le - 4);
    if (bound == "+Inf") continue;
    s.buckets.emplace_back(std::strtod(bound.c_str(), nullptr), delta(key));
  }
  std::sort(s.buckets.begin(), s.buckets.end());
  return s;
}

// The machine's CPU time so far, in ticks: busy (user, system, interrupts)
// and idle (idle and waiting for the disk).
std::pair<double, double> cpuTicks() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
  return {user + nice + system + irq + softirq, idle + iowait};
}

}  // namespace

void benchRounds() {
  const int metricsPort = benchBorrowPort();
  BenchIndexer indexer(3600, 3600, -1, "fsync", metricsPort);
  std::int32_t nextId = 1;
  benchNote(
      "where a round goes, C collectors each waiting for every OK (one epoll thread, as with "
      "Redis): us per acknowledged burst, mean / median");
  std::printf("  %5s %10s %9s %8s %10s %17s %17s %17s %8s %6s\n", "C", "acks/s", "syncs/s",
              "OKs/sync", "round us", "queued", "sync", "reply", "rounds", "busy");
  for (int collectors : {1, 16, 64, 256}) {
    const std::uint64_t records = collectors == 1 ? 4000 : collectors == 16 ? 32000 : 64000;
    const auto before = benchScrapeMetrics(metricsPort);
    const auto cpuBefore = cpuTicks();
    QelLoadResult load;
    load.records = records;
    load.seconds =
        static_cast<double>(records) / benchAckedLoad(indexer.port(), collectors, records, nextId);
    const auto cpuAfter = cpuTicks();
    const auto after = benchScrapeMetrics(metricsPort);
    const double busy = cpuAfter.first - cpuBefore.first;
    const double busyShare = busy / (busy + cpuAfter.second - cpuBefore.second);
    const double syncs = after.at("qelindexer_journal_sync_seconds_count") -
                         before.at("qelindexer_journal_sync_seconds_count");
    const Stage queued = stage(before, after, "queued"), sync = stage(before, after, "sync"),
                reply = stage(before, after, "reply");
    const double round = load.seconds / syncs;
    auto us = [](double s) { return s * 1e6; };
    std::printf(
        "  %5d %10.0f %9.0f %8.2f %10.1f %8.1f / %6.1f %8.1f / %6.1f %8.1f / %6.1f %8.2f %5.0f%%\n",
        collectors, benchRate(load), syncs / load.seconds, static_cast<double>(records) / syncs,
        us(round), us(queued.mean()), us(queued.median()), us(sync.mean()), us(sync.median()),
        us(reply.mean()), us(reply.median()), (queued.mean() + sync.mean() + reply.mean()) / round,
        100 * busyShare);
    std::fflush(stdout);
  }
}
