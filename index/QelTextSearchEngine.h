// SPDX-License-Identifier: GPL-2.0-or-later
// QelTextSearchEngine: the text-search engine behind sessions and index
// handles. The process has one installed engine: the routing engine, which
// hands each call to the engine the index was made for, unless a test
// installs a fake. Engines synchronize their own calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "index/QelDocQueue.h"
#include "kernel/lang/QelString.h"

// What retrieveInfo gives.
struct QelIndexInfo {
  QelString libraryServiceName;
};

// What retrieveStatus gives: five 32-bit words, the first unused.
struct QelIndexStatus {
  std::uint32_t reserved = 0;
  std::uint32_t available = 0;  // non-zero: the index takes work now
  std::uint32_t primaryCount = 0;
  std::uint32_t secondaryCount = 0;
  std::uint32_t scheduledCount = 0;
};
static_assert(sizeof(QelIndexStatus) == 20);

class QelTextSearchEngine {
 public:
  virtual ~QelTextSearchEngine() = default;

  // Each call names the index. Each throws QelException: kErrIndexMissing when
  // the index does not exist; scheduleDocument and update throw QelExcNonFatal
  // when the index cannot take work now.
  virtual void openIndex(const QelString& name) = 0;
  virtual QelIndexInfo retrieveInfo(const QelString& name) = 0;
  virtual QelIndexStatus retrieveStatus(const QelString& name) = 0;
  // Takes the queue's ids into the index as scheduled, durably; the queue is
  // left as it was.
  virtual void scheduleDocument(const QelString& name, const QelDocQueue& queue) = 0;
  // Moves the scheduled documents into the index.
  virtual void update(const QelString& name) = 0;
  // Gets ready for work: reads what the first update would need.
  virtual void prepare(const QelString& /*name*/) {}
  // Ids scheduled whose document was not in the webspace's store.
  virtual std::uint64_t missingDocuments() const { return 0; }
  // Waits for the work the engine does on threads of its own (a merge in
  // progress) and ends those threads; called once the process makes no more
  // index calls, before it ends.
  virtual void finish() {}
};

// The installed engine: the one qelInstallTextSearchEngine installed, else
// a routing engine with default options (a tool, a test).
QelTextSearchEngine& qelTextSearchEngine();
// Installs the process's engine, built with the options of the process
// (the driver: the webspace served, the console). Once, at start-up, before
// any index call; the engine lives until the process ends.
void qelInstallTextSearchEngine(std::unique_ptr<QelTextSearchEngine> engine);
// Installs `engine` (null: the routing engine again) and returns the one
// installed before. Tests only, while no thread uses the engine.
QelTextSearchEngine* setTextSearchEngineForTesting(QelTextSearchEngine* engine);

// A session with the engine; index handles are opened on it. The engines
// keep no state per session, so it holds none.
class QelTextSearchSession {
 public:
  QelTextSearchSession() = default;
  QelTextSearchSession(const QelTextSearchSession&) = delete;
  QelTextSearchSession& operator=(const QelTextSearchSession&) = delete;
};
