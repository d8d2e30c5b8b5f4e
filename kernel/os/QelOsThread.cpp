// SPDX-License-Identifier: GPL-2.0-or-later
// Detached pthreads with an attribute object that is always released.
#include "kernel/os/QelOsThread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "kernel/lang/IException.h"
#include "kernel/lang/QelException.h"

namespace {

// Owns a pthread attribute object.
class ThreadAttributes {
 public:
  ThreadAttributes() {
    // pthread calls return their error number rather than setting errno, so rc is what systemError
    // reports.
    if (int rc = ::pthread_attr_init(&attr_))
      throw IException(systemError("pthread_attr_init", rc));
  }
  ~ThreadAttributes() { ::pthread_attr_destroy(&attr_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
};

struct Start {
  void (*routine)(void*);
  void* argument;
};

void* trampoline(void* p) {
  // The Start is copied and freed before the routine runs, so a routine that never returns still
  // does not hold it.
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  start.routine(start.argument);
  return nullptr;
}

}  // namespace

namespace {
// Countdown of thread starts that should fail in tests; 0 means no injected failures.
std::atomic<int> failingStarts{0};
}  // namespace

void failThreadStartsForTesting(int count) { failingStarts.store(count); }

void osStartDetachedThread(void (*routine)(void*), void* argument, std::size_t stackSize) {
  // With a count of 2, the next two calls throw EAGAIN and the third creates a thread. fetch_sub's
  // previous value decides each fake failure.
  if (failingStarts.load() > 0 && failingStarts.fetch_sub(1) > 0) {
    throw IException(systemError("pthread_create", EAGAIN));
  }
  ThreadAttributes attr;
  if (int rc = ::pthread_attr_setdetachstate(attr.get(), PTHREAD_CREATE_DETACHED))
    throw IException(systemError("pthread_attr_setdetachstate", rc));
  if (int rc = ::pthread_attr_setstacksize(attr.get(), stackSize))
    throw IException(systemError("pthread_attr_setstacksize", rc));
  // Heap-allocated because the new thread reads it after this function returns. It is freed by the
  // trampoline, or here if creation fails.
  auto* start = new Start{routine, argument};
  pthread_t thread;
  if (int rc = ::pthread_create(&thread, attr.get(), trampoline, start)) {
    delete start;
    throw IException(systemError("pthread_create", rc));
  }
}

std::string osLowerCurrentThreadPriority(int steps) {
  const pid_t self = ::gettid();
  // errno is cleared because -1 is also a valid priority, so only errno tells a failure apart.
  errno = 0;
  // With the thread id and PRIO_PROCESS, Linux reads and sets this one thread's nice value. For
  // example, a thread at 0 with steps 5 ends at 5.
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  if (now == -1 && errno != 0) return systemError("getpriority", errno).str();
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(self), now + steps) != 0) {
    return systemError("setpriority", errno).str();
  }
  return "";
}
