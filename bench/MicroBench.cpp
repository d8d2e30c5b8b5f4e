// SPDX-License-Identifier: GPL-2.0-or-later
// Per-record costs of intake: the record parser (its fast path), the general
// scanner alone and sscanf, and one addition to the document buffer (lock,
// queue, count). Per-hit cost of a search's snippet: the highlighter over
// an 8 KB excerpt, for two words, and for a word being typed that begins
// 800 distinct words of the excerpt.
#include <benchmark/benchmark.h>
#include <xapian.h>

#include <cstdio>
#include <cstring>

#include "intake/QelDocBuffer.h"
#include "search/QelHighlighter.h"
#include "wire/QelCollectorRecord.h"

namespace {
const std::string kRecord = qelRecord(4242, kKindNew, true);

void BM_ParseRecord(benchmark::State& state) {
  unsigned char rec[kRecordSize];
  std::memcpy(rec, kRecord.data(), kRecordSize);
  QelRecord r;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qelParseRecord(rec, r));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ParseRecord);

void BM_ScanRecord(benchmark::State& state) {
  unsigned char rec[kRecordSize];
  std::memcpy(rec, kRecord.data(), kRecordSize);
  QelRecord r;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qelScanRecord(rec, r));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScanRecord);

void BM_Sscanf(benchmark::State& state) {
  char text[kRecordSize + 1];
  std::memcpy(text, kRecord.c_str(), sizeof text);
  char label[100];
  int id, kind, ack;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::sscanf(text, kRecordFormat, label, &id, &kind, &ack));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Sscanf);

void BM_AddDocument(benchmark::State& state) {
  QelDocBuffer buffer;
  std::int32_t id = 0;
  for (auto _ : state) buffer.addDocument(id++, newDocument);
}
BENCHMARK(BM_AddDocument);

// An excerpt of 8 KB: words w0 w1 ... cycling through `distinct` of them,
// with "zqcommon" every 16th.
std::string excerpt(int distinct) {
  std::string text;
  for (int i = 0; text.size() < 8192; ++i) {
    text += (i % 16 == 0 ? std::string("zqcommon") : "zq" + std::to_string(i % distinct)) + " ";
  }
  return text;
}

// state.range(0): 0 the query "zqcommon", 1 the word being typed "zq".
void BM_Snippet(benchmark::State& state) {
  const std::string text = excerpt(800);
  const bool typing = state.range(0) == 1;
  const Xapian::Query query("zqcommon");
  for (auto _ : state) {
    QelHighlighter h(query, Xapian::Stem("english"), typing ? "zq" : "");
    benchmark::DoNotOptimize(h.snippet(text));
  }
}
BENCHMARK(BM_Snippet)->Arg(0)->Arg(1);
}  // namespace

BENCHMARK_MAIN();
