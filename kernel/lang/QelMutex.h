// SPDX-License-Identifier: GPL-2.0-or-later
// QelMutex, QelMutexLock and QelCondVar: a mutex, its scoped guard and a
// condition variable that clang's thread-safety analysis understands, so
// that what a mutex guards is checked by the compiler. Any thread; a
// QelMutex is not recursive and is taken only through QelMutexLock (or
// lock/unlock in pairs around I/O inside a guard's scope).
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel/lang/QelThreadAnnotations.h"

class CAPABILITY("mutex") QelMutex {
 public:
  QelMutex() = default;
  QelMutex(const QelMutex&) = delete;
  QelMutex& operator=(const QelMutex&) = delete;

  void lock() ACQUIRE() {
    m_.lock();
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void unlock() RELEASE() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
    m_.unlock();
  }
  // Fails (in a debug build) unless the calling thread holds the mutex;
  // tells the analysis that it does.
  void assertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }

 private:
  friend class QelCondVar;
  std::mutex m_;
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};  // written only by the thread that holds m_
#endif
};

// Holds a QelMutex from construction to destruction.
class SCOPED_CAPABILITY QelMutexLock {
 public:
  explicit QelMutexLock(QelMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~QelMutexLock() RELEASE() { m_.unlock(); }
  QelMutexLock(const QelMutexLock&) = delete;
  QelMutexLock& operator=(const QelMutexLock&) = delete;

 private:
  QelMutex& m_;
};

// "QelMutexLock(m);" would make an unnamed guard that locks nothing past
// its own statement; this refuses it at compile time.
#define QelMutexLock(x) static_assert(false, "QelMutexLock needs a name: QelMutexLock lock(m);")

// A condition variable for waits under a QelMutex. Each wait lets go of the
// mutex while it waits and holds it again when it returns; callers test
// their condition in a loop (wake-ups may be spurious).
class QelCondVar {
 public:
  QelCondVar() = default;
  QelCondVar(const QelCondVar&) = delete;
  QelCondVar& operator=(const QelCondVar&) = delete;

  void wait(QelMutex& m) REQUIRES(m) {
    std::unique_lock<std::mutex> lock = adopt(m);
    cv_.wait(lock);
    readopt(m, lock);
  }
  // False when `deadline` passed.
  bool waitUntil(QelMutex& m, std::chrono::steady_clock::time_point deadline) REQUIRES(m) {
    std::unique_lock<std::mutex> lock = adopt(m);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    readopt(m, lock);
    return woken;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  static std::unique_lock<std::mutex> adopt(QelMutex& m) {
#ifndef NDEBUG
    m.owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
    return std::unique_lock<std::mutex>(m.m_, std::adopt_lock);
  }
  static void readopt([[maybe_unused]] QelMutex& m, std::unique_lock<std::mutex>& lock) {
    lock.release();  // the caller's scope still holds it
#ifndef NDEBUG
    m.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  std::condition_variable cv_;
};
