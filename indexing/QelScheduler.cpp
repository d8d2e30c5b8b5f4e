// SPDX-License-Identifier: GPL-2.0-or-later
// QelScheduler: batching, pacing and the stop of the process.
#include "indexing/QelScheduler.h"

#include <chrono>
#include <cstring>
#include <functional>

#include "common/QelConsole.h"
#include "common/QelFigures.h"
#include "common/QelStopFlags.h"
#include "common/QelThread.h"
#include "index/QelTextSearchIndexHandle.h"
#include "indexing/QelIndexCheck.h"
#include "intake/QelDocBuffer.h"
#include "kernel/config/QelConfiguration.h"
#include "kernel/os/QelOsSleep.h"

QelScheduler::QelScheduler(QelDocBuffer* buffer, const QelString& index,
                           const QelConfiguration* config)
    : configuration(config), docBuffer(buffer), indexName(index) {
  qelStartThread(&QelScheduler::entry, this);
}

QelScheduler::~QelScheduler() = default;

template <class Call>
void QelScheduler::withIndex(Call&& call, const std::function<void(double)>& observe) {
  const auto start = std::chrono::steady_clock::now();
  {
    // No process-wide lock: the engine synchronizes its own calls, and a
    // call that syncs to disk must not hold up the connections' adds.
    QelTextSearchSession session;
    QelTextSearchIndexHandle handle(session, indexName);
    call(handle);
  }
  if (observe)
    observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

int QelScheduler::run() {
  return qelWorkerFrame("unknown exception in QelScheduler", [this] {
    checkLibraryService();
    while (cycle()) {
    }
    return 0;
  });
}

void QelScheduler::checkLibraryService() {
  QelString found;
  withIndex([&](QelTextSearchIndexHandle& handle) { found = qelIndexServiceOf(handle); }, nullptr);
  qelRequireLibraryService(indexName, found);
}

bool QelScheduler::cycle() {
  for (std::int64_t step = 1; step <= configuration->schedulerInterval(); ++step) {
    osSleepSeconds(1);
    if (stopRequest().load() != 0) break;
  }

  bool available = false;
  withIndex(
      [&](QelTextSearchIndexHandle& handle) {
        available = handle.retrieveStatus()->available != 0;
      },
      qelFigures().onStatusCall);
  qelFigures().indexAvailable = available ? 1 : 0;
  if (!available) {
    if (stopRequest().load() != 0) {
      stopFlag().store(1);
      return false;
    }
    return true;
  }

  QelDocQueue batch;
  docBuffer->moveDocuments(batch, configuration->schedulerBatchSize());
  if (!batch.isEmpty()) {
    const std::uint64_t taken = batch.numberOfElements();
    if (qelFigures().onBatch) qelFigures().onBatch(static_cast<double>(taken));
    if (!scheduleBatch(batch)) {
      stopFlag().store(1);
      return false;
    }
    // The index holds the batch durably now: the journal may let it go.
    docBuffer->documentsIndexed(taken);
  }
  if (stopRequest().load() != 0) stopFlag().store(1);

  try {
    withIndex([](QelTextSearchIndexHandle& handle) { handle.update(); }, qelFigures().onUpdateCall);
    updateFailures = 0;
  } catch (const QelExcNonFatal& e) {
    // The index updates at a later cycle; a failure that lasts is said, as
    // for a batch: on the 5th time in a row and every 5th after.
    if (++updateFailures % 5 == 0) consolePrint(e.report());
  }
  return stopFlag().load() == 0;
}

bool QelScheduler::scheduleBatch(QelDocQueue& batch) {
  for (std::uint64_t attempt = 1;; ++attempt) {
    try {
      withIndex([&](QelTextSearchIndexHandle& handle) { handle.scheduleDocument(batch); },
                qelFigures().onScheduleCall);
      return true;
    } catch (const QelExcNonFatal& e) {
      if (attempt % 5 == 0) consolePrint(e.report());
    }
    if (sleepUntilStopRequest(configuration->schedulerInterval())) {
      docBuffer->returnDocuments(batch);
      return false;
    }
  }
}

bool QelScheduler::sleepUntilStopRequest(std::int64_t seconds) {
  for (std::int64_t step = 1; step <= seconds; ++step) {
    osSleepSeconds(1);
    if (stopRequest().load() != 0) return true;
  }
  return stopRequest().load() != 0;
}
