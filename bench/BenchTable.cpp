// SPDX-License-Identifier: GPL-2.0-or-later
// The benchmarks' table.
#include "bench/BenchTable.h"

#include <cstdio>

void benchRow(const char* figure, const char* unit, double value, const char* baseline, double base,
              const char* aim) {
  // The ratio column is value over base, printed as 0 when the base is 0; for example 150 docs/s
  // beside 100 gives 1.50.
  std::printf("%-44s %-7s %14.2f  %-26s %14.2f %8.2f  %s\n", figure, unit, value, baseline, base,
              base != 0 ? value / base : 0.0, aim);
  // Flushed per row so each line shows at once even when stdout is a pipe.
  std::fflush(stdout);
}

void benchNote(const char* text) {
  std::printf("  (%s)\n", text);
  std::fflush(stdout);
}

double benchRate(const QelLoadResult& r) { return static_cast<double>(r.records) / r.seconds; }

QelLoadResult benchBest(int port, std::uint64_t n, int connections, std::uint64_t ackEvery,
                        std::int32_t& nextId, int runs) {
  QelLoadResult top;
  for (int i = 0; i < runs; ++i) {
    QelLoadResult r = qelGenerateLoad("127.0.0.1", port, n, connections, ackEvery, nextId);
    // Each run's ids follow the last run's, so no id repeats.
    nextId += static_cast<std::int32_t>(n);
    // A zero time marks no run yet, so the first run is kept and later ones only if faster.
    if (top.seconds == 0 || r.seconds < top.seconds) top = r;
  }
  return top;
}
