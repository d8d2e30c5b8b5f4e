// SPDX-License-Identifier: GPL-2.0-or-later
// Per-record costs of intake: the record parser (its fast path), the general
// scanner alone and sscanf, and one
// addition to the document buffer (lock, queue, count).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "intake/QelDocBuffer.h"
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
}  // namespace

BENCHMARK_MAIN();
