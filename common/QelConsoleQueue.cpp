// QelConsoleQueue: lines in a bounded deque, written by a thread of their own.
#include "common/QelConsoleQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "kernel/lang/QelString.h"
#include "kernel/os/QelOsProcess.h"
#include "kernel/os/QelOsThread.h"

namespace {

struct Queue {
  std::mutex m;
  std::condition_variable work, room, written;
  std::deque<std::string> lines;  // guarded by m
  std::size_t bytes = 0;          // guarded by m
  std::uint64_t queued = 0;       // lines ever queued; guarded by m
  std::uint64_t done = 0;         // lines ever written or dropped; guarded by m
  std::uint64_t dropped = 0;      // guarded by m
  std::uint64_t droppedSaid = 0;  // guarded by m
  bool started = false;           // guarded by m
};
// Leaked on purpose: the writer may still write while the process exits.
Queue& queue() {
  static auto* q = new Queue;
  return *q;
}

void writer(void*) {
  Queue& q = queue();
  std::unique_lock<std::mutex> lock(q.m);
  for (;;) {
    q.work.wait(lock, [&] { return !q.lines.empty() || q.dropped > q.droppedSaid; });
    if (q.lines.empty()) {
      // The console takes lines again: say how many it missed.
      const std::uint64_t missed = q.dropped - q.droppedSaid;
      q.droppedSaid = q.dropped;
      lock.unlock();
      osPrintLine(std::to_string(missed) +
                  " console lines were dropped while the console did not take them.");
      lock.lock();
      continue;
    }
    std::string line = std::move(q.lines.front());
    q.lines.pop_front();
    q.bytes -= line.size();
    q.room.notify_all();
    lock.unlock();
    osPrintLine(line);  // may wait for the console, holding nothing
    lock.lock();
    ++q.done;
    q.written.notify_all();
  }
}

}  // namespace

void QelConsoleQueue::start() {
  Queue& q = queue();
  {
    std::lock_guard<std::mutex> lock(q.m);
    if (q.started) return;
    q.started = true;
  }
  osStartDetachedThread(writer, nullptr, 64 * 1024);
}

bool QelConsoleQueue::started() {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.m);
  return q.started;
}

void QelConsoleQueue::push(std::string line, bool mustReach) {
  Queue& q = queue();
  std::unique_lock<std::mutex> lock(q.m);
  auto full = [&] { return q.lines.size() >= kMaxLines || q.bytes + line.size() > kMaxBytes; };
  if (full() && mustReach) q.room.wait_for(lock, kMustReachWait, [&] { return !full(); });
  if (full()) {
    ++q.dropped;
    return;
  }
  q.bytes += line.size();
  q.lines.push_back(std::move(line));
  ++q.queued;
  q.work.notify_one();
}

bool QelConsoleQueue::flush(std::chrono::milliseconds most) {
  Queue& q = queue();
  std::unique_lock<std::mutex> lock(q.m);
  const std::uint64_t target = q.queued;
  return q.written.wait_for(lock, most, [&] { return q.done >= target; });
}

std::uint64_t QelConsoleQueue::dropped() {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.m);
  return q.dropped;
}
