// SPDX-License-Identifier: GPL-2.0-or-later
// QelConsoleQueue: lines in a bounded deque, written by a thread of their own.
#include "common/QelConsoleQueue.h"

#include <deque>

#include "kernel/lang/QelMutex.h"
#include "kernel/lang/QelString.h"
#include "kernel/os/QelOsProcess.h"
#include "kernel/os/QelOsThread.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Queue {
  QelMutex m;
  QelCondVar work, room, written;
  // State below is guarded by m.
  std::deque<std::string> lines GUARDED_BY(m);
  std::size_t bytes GUARDED_BY(m) = 0;
  std::uint64_t queued GUARDED_BY(m) = 0;  // lines ever queued
  std::uint64_t done GUARDED_BY(m) = 0;    // lines ever written or dropped
  std::uint64_t dropped GUARDED_BY(m) = 0;
  std::uint64_t droppedSaid GUARDED_BY(m) = 0;
  bool started GUARDED_BY(m) = false;

  bool full(const std::string& line) const REQUIRES(m) {
    return lines.size() >= QelConsoleQueue::kMaxLines ||
           bytes + line.size() > QelConsoleQueue::kMaxBytes;
  }
};
// Leaked on purpose: the writer may still write while the process exits.
Queue& queue() {
  static auto* q = new Queue;
  return *q;
}

void writer(void*) {
  Queue& q = queue();
  QelMutexLock lock(q.m);
  for (;;) {
    while (q.lines.empty() && q.dropped == q.droppedSaid) q.work.wait(q.m);
    if (q.lines.empty()) {
      // The console takes lines again: say how many it missed.
      const std::uint64_t missed = q.dropped - q.droppedSaid;
      q.droppedSaid = q.dropped;
      q.m.unlock();
      osPrintLine(std::to_string(missed) +
                  " console lines were dropped while the console did not take them.");
      q.m.lock();
      continue;
    }
    std::string line = std::move(q.lines.front());
    q.lines.pop_front();
    q.bytes -= line.size();
    q.room.notifyAll();
    q.m.unlock();
    osPrintLine(line);  // may wait for the console, holding nothing
    q.m.lock();
    ++q.done;
    q.written.notifyAll();
  }
}

}  // namespace

void QelConsoleQueue::start() {
  Queue& q = queue();
  {
    QelMutexLock lock(q.m);
    if (q.started) return;
    q.started = true;
  }
  osStartDetachedThread(writer, nullptr, 64 * 1024);
}

bool QelConsoleQueue::started() {
  Queue& q = queue();
  QelMutexLock lock(q.m);
  return q.started;
}

void QelConsoleQueue::push(std::string line, bool mustReach) {
  Queue& q = queue();
  QelMutexLock lock(q.m);
  if (q.full(line) && mustReach) {
    const auto until = Clock::now() + kMustReachWait;
    while (q.full(line) && q.room.waitUntil(q.m, until)) {
    }
  }
  if (q.full(line)) {
    ++q.dropped;
    return;
  }
  q.bytes += line.size();
  q.lines.push_back(std::move(line));
  ++q.queued;
  q.work.notifyOne();
}

bool QelConsoleQueue::flush(std::chrono::milliseconds most) {
  Queue& q = queue();
  const auto until = Clock::now() + most;
  QelMutexLock lock(q.m);
  const std::uint64_t target = q.queued;
  while (q.done < target) {
    if (!q.written.waitUntil(q.m, until)) return q.done >= target;
  }
  return true;
}

std::uint64_t QelConsoleQueue::dropped() {
  Queue& q = queue();
  QelMutexLock lock(q.m);
  return q.dropped;
}
