// SPDX-License-Identifier: GPL-2.0-or-later
// QelConsoleQueue: the console's bounded queue of lines and the thread that
// writes them, so that no thread waits for a console that does not read
// (a full pipe, a paused terminal) while it holds the process-wide lock.
// Lines stay whole and in their order; when the queue is full a line is
// dropped and counted, and once output flows again one line says how many.
// One per process, started with the first process-wide services object and
// never destroyed; any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class QelConsoleQueue {
 public:
  // Starts the writing thread, once per process.
  static void start();
  // True once started.
  static bool started();

  // Queues a line. When the queue is full the line is dropped (and
  // counted), unless `mustReach`: then it waits for room, at most
  // kMustReachWait.
  static void push(std::string line, bool mustReach);
  // Waits at most `most` until every line queued so far is written; true
  // when they are.
  static bool flush(std::chrono::milliseconds most);
  // Lines dropped so far.
  static std::uint64_t dropped();

  static constexpr std::size_t kMaxLines = 10000;
  static constexpr std::size_t kMaxBytes = 4u << 20;
  static constexpr std::chrono::seconds kMustReachWait{5};
};
