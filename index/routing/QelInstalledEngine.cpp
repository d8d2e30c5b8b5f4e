// SPDX-License-Identifier: GPL-2.0-or-later
// The installed text-search engine: the process's (installed once by the
// driver at start-up), a default routing engine for programs that install
// none, and a test's fake over either.
#include <atomic>
#include <memory>

#include "index/QelTextSearchEngine.h"
#include "index/routing/QelRoutingEngine.h"

namespace {
// Leaked on purpose: threads may use them while the process exits.
std::atomic<QelTextSearchEngine*> processEngine{nullptr};
QelTextSearchEngine* defaultEngine() {
  static auto* engine = new QelRoutingEngine(QelRoutingEngineOptions{});
  return engine;
}
QelTextSearchEngine* diskEngine() {
  QelTextSearchEngine* e = processEngine.load(std::memory_order_acquire);
  return e ? e : defaultEngine();
}
std::atomic<QelTextSearchEngine*> installed{nullptr};
}  // namespace

QelTextSearchEngine& qelTextSearchEngine() {
  QelTextSearchEngine* e = installed.load(std::memory_order_acquire);
  return e ? *e : *diskEngine();
}

void qelInstallTextSearchEngine(std::unique_ptr<QelTextSearchEngine> engine) {
  processEngine.store(engine.release(), std::memory_order_release);
}

QelTextSearchEngine* setTextSearchEngineForTesting(QelTextSearchEngine* engine) {
  QelTextSearchEngine* before = installed.exchange(engine, std::memory_order_acq_rel);
  return before ? before : diskEngine();
}
