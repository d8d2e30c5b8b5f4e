// SPDX-License-Identifier: GPL-2.0-or-later
// The index: how long a scheduler cycle of 100,000 ids holds the
// process-wide lock as the index grows to 50 million ids (merges included,
// which run on the engine's own thread meanwhile), the time and the bytes
// written per id of that fill beside writing the ids once, and qelidx
// status at 50 million ids beside a program that only starts and ends.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchIndexer.h"
#include "bench/BenchTable.h"
#include "common/QelIndexerGlobals.h"
#include "common/QelLock.h"
#include "index/QelTextSearchIndexHandle.h"
#include "index/ids/QelFileIndexEngine.h"
#include "kernel/os/QelFile.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// One index call as the scheduler makes it: the lock, a session, a handle.
double heldMs(const QelString& index, const std::function<void(QelTextSearchIndexHandle&)>& call) {
  const auto start = Clock::now();
  {
    QelLockGuard guard(*QelIndexerGlobals::indexLock());
    QelTextSearchSession session;
    QelTextSearchIndexHandle handle(session, index);
    call(handle);
  }
  return ms(start);
}

// Runs `program` with `args` and returns its wall time in milliseconds. It
// is spawned without copying this process's memory (which holds the whole
// index), as a shell would start it.
double runMs(const std::string& program, const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const pid_t pid = benchSpawnQuiet(program, args);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return ms(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

void benchIndexGrowth() {
  constexpr std::uint64_t kBatch = 100000, kFill = 50000000, kWindow = 10;
  char tmpl[] = "/tmp/qelindex-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  ::setenv("QEL_HOME", home.c_str(), 1);
  QelIndexerGlobals globals;
  const QelString index("bench");
  QelFileIndexEngine().create(index, QelString("QELLSSHT"));
  // Ids scattered over the whole 32-bit range, the hardest case for the
  // bitmap of the index's ids.
  auto idAt = [](std::uint64_t i) { return static_cast<std::int32_t>(i * 2654435761u); };

  std::vector<double> cycle;  // lock held per cycle, in ms
  countFileCallsForTesting(true);
  const auto fillStart = Clock::now();
  for (std::uint64_t at = 0; at < kFill + kWindow * kBatch; at += kBatch) {
    QelDocQueue batch;
    for (std::uint64_t i = at; i < at + kBatch; ++i) batch.add(idAt(i));
    double a = heldMs(index, [](QelTextSearchIndexHandle& h) { h.retrieveStatus(); });
    double b = heldMs(index, [&](QelTextSearchIndexHandle& h) { h.scheduleDocument(batch); });
    double c = heldMs(index, [](QelTextSearchIndexHandle& h) { h.update(); });
    cycle.push_back(a + b + c);
  }
  // The installed engine routes to the ids engine: its finish waits for the
  // merges in progress.
  qelTextSearchEngine().finish();
  const double fillSeconds = ms(fillStart) / 1000;
  const std::uint64_t written = fileBytesWrittenForTesting();
  countFileCallsForTesting(false);
  const std::uint64_t ids = kFill + kWindow * kBatch;

  auto worst = [&](std::uint64_t size) {
    const std::size_t from = static_cast<std::size_t>(size / kBatch);
    return *std::max_element(cycle.begin() + static_cast<long>(from),
                             cycle.begin() + static_cast<long>(from + kWindow));
  };
  const double base = worst(1000000);
  for (std::uint64_t size : {1000000ull, 10000000ull, 50000000ull}) {
    const std::string name =
        "lock per cycle of 100,000 ids at " + std::to_string(size / 1000000) + " M ids, worst";
    benchRow(name.c_str(), "ms", worst(size), "the same at 1 M ids", base, "<= 50 ms, flat");
  }

  // Baseline of the fill: the same ids written once, in one file, synced.
  const std::string once = home + "/once";
  const auto onceStart = Clock::now();
  {
    std::vector<std::int32_t> all(ids);
    for (std::uint64_t i = 0; i < ids; ++i) all[i] = idAt(i);
    QelFile f(once, QelFile::createTruncate);
    f.writeAt(all.data(), all.size() * 4, 0);
    f.syncData();
  }
  const double onceSeconds = ms(onceStart) / 1000;
  std::filesystem::remove(once);
  benchRow("fill of 51 M ids in batches of 100,000", "s", fillSeconds, "writing the ids once",
           onceSeconds, "(time)");
  benchRow("bytes written per id over that fill", "bytes",
           static_cast<double>(written) / static_cast<double>(ids), "an id alone", 4, "<= 12");

  std::vector<double> status, nothing;
  const std::string qelidx = std::string(QEL_BIN_DIR) + "/qelidx";
  for (int i = 0; i < 21; ++i) {
    status.push_back(runMs(qelidx, {"status", "bench"}));
    nothing.push_back(runMs(qelidx, {}));
  }
  benchRow("qelidx status at 51 M ids, median", "ms", median(status), "qelidx starting only",
           median(nothing), "<= 10 ms");
  std::filesystem::remove_all(home);
}
