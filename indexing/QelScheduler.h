// SPDX-License-Identifier: GPL-2.0-or-later
// QelScheduler: moves buffered ids into the webspace's text-search index,
// one batch per cycle paced by schedulerInterval, and has the index updated
// after every cycle in which it is available. The one place where a stop
// request becomes the stop flag (the driver writes the flag only when a
// start-up fails half-way). Runs on a thread of its own, started by the
// constructor; owned by the driver.
#pragma once

#include <cstdint>
#include <functional>

#include "index/QelDocQueue.h"
#include "kernel/lang/QelString.h"

class QelConfiguration;
class QelDocBuffer;
class QelTextSearchIndexHandle;

class QelScheduler {
 public:
  // Stores the three and starts the thread. Throws IException when the
  // thread cannot be started.
  QelScheduler(QelDocBuffer* docBuffer, const QelString& indexName,
               const QelConfiguration* configuration);
  virtual ~QelScheduler();

  QelScheduler(const QelScheduler&) = delete;
  QelScheduler& operator=(const QelScheduler&) = delete;

  // The thread routine.
  int run();
  static int entry(QelScheduler* self) { return self->run(); }

 private:
  void checkLibraryService();
  // One cycle; false when the routine is to end.
  bool cycle();
  // Schedules the batch, retrying while the index refuses it for now. False
  // when a stop was requested during the retries: the batch is back at the
  // front of the buffer then.
  bool scheduleBatch(QelDocQueue& batch);
  // Sleeps `seconds` in one-second steps; true as soon as a stop is requested.
  bool sleepUntilStopRequest(std::int64_t seconds);
  // One index call in a scope of its own: a fresh session and handle, the
  // call; both closed again, also when the call throws. Takes no
  // process-wide lock (the engine synchronizes its own calls), so the
  // connections add ids while the engine writes and syncs. How long the call
  // took goes to `observe` (when set) after a call that returned.
  template <class Call>
  void withIndex(Call&& call, const std::function<void(double)>& observe);

  // Constant after construction.
  const QelConfiguration* const configuration;  // not owned
  QelDocBuffer* const docBuffer;                // not owned
  const QelString indexName;
  // Written and read by the scheduler's thread only.
  std::uint64_t updateFailures = 0;  // in a row
};
