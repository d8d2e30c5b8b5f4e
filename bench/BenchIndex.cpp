// The index: how long a scheduler cycle holds the process-wide lock.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/BenchTable.h"
#include "common/QelIndexerGlobals.h"
#include "common/QelLock.h"
#include "kernel/textsearch/QelFileIndexEngine.h"
#include "kernel/textsearch/QelTextSearchIndexHandle.h"

using Clock = std::chrono::steady_clock;

namespace {

double heldMs(const std::function<void(QelTextSearchIndexHandle&)>& call) {
  auto start = Clock::now();
  {
    QelLockGuard guard(*QelIndexerGlobals::indexLock());
    QelTextSearchSession session;
    QelTextSearchIndexHandle handle(session, QelString("bench"));
    call(handle);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

void benchSchedulerLockHold() {
  char tmpl[] = "/tmp/qelsched-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  ::setenv("QEL_HOME", home.c_str(), 1);
  QelIndexerGlobals globals;
  std::int32_t nextId = 0;
  for (int batch : {1000, 100000}) {
    QelFileIndexEngine().create(QelString("bench"), QelString("QELLSSHT"));
    const int cycles = batch == 1000 ? 200 : 40;
    double total = 0, empty = 0;
    for (int c = 0; c < cycles; ++c) {
      QelDocQueue queue;
      for (int i = 0; i < batch; ++i) queue.add(nextId++);
      total += heldMs([](QelTextSearchIndexHandle& h) { h.retrieveStatus(); });
      total += heldMs([&](QelTextSearchIndexHandle& h) { h.scheduleDocument(queue); });
      total += heldMs([](QelTextSearchIndexHandle& h) { h.update(); });
      empty += heldMs([](QelTextSearchIndexHandle& h) { h.retrieveStatus(); });
      empty += heldMs([](QelTextSearchIndexHandle& h) { h.update(); });
    }
    std::string name = "lock held per scheduler cycle, " + std::to_string(batch);
    benchRow(name.c_str(), "ms", total / cycles, "cycle without a batch", empty / cycles,
             "(intake waits this long)");
    std::filesystem::remove_all(home + "/index");
  }
  std::filesystem::remove_all(home);
}
