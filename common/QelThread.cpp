// SPDX-License-Identifier: GPL-2.0-or-later
// Worker thread launcher, running count and process exit.
#include "common/QelThread.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "kernel/lang/QelMutex.h"
#include "kernel/os/QelOsThread.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QEL_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QEL_SANITIZED_BUILD 1
#endif
#endif

// Worker threads run on small stacks, so that thousands of collector
// connections cost little memory; sanitizers need far more room per frame.
// A build may set its own size with QEL_THREAD_STACK_SIZE.
#if defined(QEL_THREAD_STACK_SIZE)
constexpr std::size_t kWorkerStackSize = QEL_THREAD_STACK_SIZE;
#elif defined(QEL_SANITIZED_BUILD)
constexpr std::size_t kWorkerStackSize = 1024 * 1024;
#else
constexpr std::size_t kWorkerStackSize = 32 * 1024;
#endif

namespace {

// The one start in progress; starts are serialized, so one block serves all.
// Leaked on purpose, like everything here that threads touch while the
// process exits.
struct StartBlock {
  QelMutex serialize;  // held by the starting thread for a whole start
  QelMutex m;
  QelCondVar cv;
  bool running GUARDED_BY(m) = false;
  // Written by the starter under `serialize` before the thread starts and
  // read by that thread once, while the starter waits for `running`.
  int (*invoke)(QelAnyEntry, void*) = nullptr;
  QelAnyEntry entry = nullptr;
  void* object = nullptr;
};
StartBlock& startBlock() {
  static auto* b = new StartBlock;
  return *b;
}

struct Registry {
  QelMutex m;
  QelCondVar cv;
  long running GUARDED_BY(m) = 0;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void workerEnded() {
  Registry& r = registry();
  QelMutexLock lock(r.m);
  if (--r.running == 0) r.cv.notifyAll();
}

void trampoline(void*) {
  StartBlock& b = startBlock();
  int (*invoke)(QelAnyEntry, void*) = b.invoke;
  QelAnyEntry entry = b.entry;
  void* object = b.object;
  {
    QelMutexLock lock(b.m);
    b.running = true;
    b.cv.notifyOne();
  }
  invoke(entry, object);
  workerEnded();
}

}  // namespace

std::size_t qelWorkerStackSize() { return kWorkerStackSize; }

void qelStartThreadRaw(int (*invoke)(QelAnyEntry, void*), QelAnyEntry entry, void* object) {
  StartBlock& b = startBlock();
  QelMutexLock serial(b.serialize);
  {
    QelMutexLock lock(b.m);
    b.invoke = invoke;
    b.entry = entry;
    b.object = object;
    b.running = false;
  }
  {
    Registry& r = registry();
    QelMutexLock lock(r.m);
    ++r.running;
  }
  try {
    osStartDetachedThread(trampoline, nullptr, qelWorkerStackSize());
  } catch (...) {
    workerEnded();
    throw;
  }
  QelMutexLock lock(b.m);
  while (!b.running) b.cv.wait(b.m);
}

long qelRunningWorkers() {
  Registry& r = registry();
  QelMutexLock lock(r.m);
  return r.running;
}

long qelWaitForWorkers(long seconds) {
  Registry& r = registry();
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
  QelMutexLock lock(r.m);
  while (r.running != 0 && r.cv.waitUntil(r.m, until)) {
  }
  return r.running;
}

int qelExitStatusFor(unsigned long errorId) {
  return (errorId & 0xFF) == 0 ? -1 : static_cast<int>(errorId);
}

void qelExitProcess(int status) {
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  consoleFlush(std::chrono::seconds(5));  // the line that said why reaches the console
  std::exit(status);
}
