// SPDX-License-Identifier: GPL-2.0-or-later
// What the text engine is built with: the driver fills it in for the
// indexer (the webspace served, the backlog bound from the scheduler's
// batch size, the console), a test for itself. Constant once the engine is
// built; any thread reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "index/QelReportSink.h"

struct QelXapianEngineOptions {
  std::string webspace;                  // whose document store feeds the indexes
  std::uint64_t backlogBound = 10000;    // past this many ids waiting, not available
  double commitSeconds = 1.0;            // the longest time between commits while busy
  std::uint64_t rotateBytes = 4u << 20;  // a log this long is followed by a new one
  unsigned prepareThreads = 0;  // workers that read and parse ahead; 0: one per CPU, 1 to 4
  QelReportSink report = qelStandardOutputSink();  // the engine's lines
  // A test's seam: called by a shard's writing thread before each commit,
  // with the shard's number; what it throws fails that commit, as a crash
  // between two shards' commits would. Empty outside tests.
  std::function<void(unsigned shard)> shardCommitSeamForTesting;
  // A test's seam: called before the engine starts the threads of an index,
  // with "indexer" (its indexing thread, in the call that opens the index)
  // or "preparer" (the preparing workers, in that thread); what it throws
  // is what starting them threw. Empty outside tests.
  std::function<void(const std::string& threads)> threadStartSeamForTesting;
};

// The backlog bound for a scheduler that takes `schedulerBatchSize` ids a
// batch: the scheduler waits while more than two of its batches wait in the
// engine, enough to keep the engine busy and little to hold in memory.
std::uint64_t qelTextBacklogBound(std::int64_t schedulerBatchSize);
