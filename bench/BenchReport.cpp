// SPDX-License-Identifier: GPL-2.0-or-later
// Every performance figure of the indexer beside its baseline, measured in
// the same run, as one table. "qel_bench [records] [section...]": records
// per intake run (default 10 million); sections intake, roundtrip, memory,
// journal, rounds, peers, index, stop, crawl, text, textload, search, shards
// (default all).
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "bench/BenchTable.h"

int main(int argc, char** argv) {
  std::uint64_t records = 10000000;
  std::set<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(argv[i], &end, 10);
    if (*end == '\0' && end != argv[i]) {
      records = n;
    } else {
      sections.insert(argv[i]);
    }
  }
  auto wanted = [&](const char* s) { return sections.empty() || sections.count(s) > 0; };
  std::printf("%-44s %-7s %14s  %-26s %14s %8s  %s\n", "figure", "unit", "value", "baseline",
              "baseline", "ratio", "aim");
  if (wanted("intake")) benchIntake(records);
  if (wanted("roundtrip")) benchAckedRoundTrip();
  if (wanted("memory")) benchMemory();
  if (wanted("journal")) benchJournal();
  if (wanted("rounds")) benchRounds();
  if (wanted("peers")) benchPeers();
  if (wanted("index")) benchIndexGrowth();
  if (wanted("stop")) benchStopLatency();
  if (wanted("crawl")) benchCrawl();
  if (wanted("text")) benchText();
  if (wanted("textload")) benchTextLoad();
  if (wanted("search")) benchSearch();
  if (wanted("shards")) benchShards();
  return 0;
}
