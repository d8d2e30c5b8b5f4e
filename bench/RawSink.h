// SPDX-License-Identifier: GPL-2.0-or-later
// RawSink: the baseline of the network figures. A plain TCP server on
// loopback with a thread per connection that reads and counts bytes and
// answers "OK" to every record whose last byte asks for it (it looks at that
// byte only): what the indexer does on the wire with none of its work. Its
// threads can be given the indexer's stack and receive-buffer sizes, and a
// CPU to run on.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class RawSink {
 public:
  struct Options {
    std::size_t stackSize = 0;            // 0: the system's default
    std::size_t bufferSize = 256 * 1024;  // allocated, touched as data arrives
    int cpu = -1;                         // -1: any
    // When set, every record is appended to this file (8 bytes) and an OK
    // goes out only once a syncer thread has made it durable: one write and
    // one fdatasync for everything appended since the last (group commit).
    std::string commitFile;
  };
  RawSink() : RawSink(Options{}) {}
  explicit RawSink(Options options);
  ~RawSink();
  RawSink(const RawSink&) = delete;
  RawSink& operator=(const RawSink&) = delete;

  int port() const { return port_; }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  static void* acceptLoop(void* self);
  static void* serve(void* start);
  static void* syncLoop(void* self);
  pthread_t startThread(void* (*routine)(void*), void* argument);
  // Appends `records` records to the commit file's pending bytes; returns
  // the position to wait for.
  std::uint64_t commit(std::size_t records);
  void waitDurable(std::uint64_t position);

  Options options_;
  int listenFd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  pthread_t acceptor_;
  std::mutex m_;
  std::vector<pthread_t> readers_;  // guarded by m_

  // Group commit, when a commit file is set.
  int commitFd_ = -1;
  pthread_t syncer_{};
  std::mutex commitMutex_;
  std::condition_variable commitWork_, commitDone_;
  std::string commitPending_;   // guarded by commitMutex_
  std::uint64_t appended_ = 0;  // guarded by commitMutex_
  std::uint64_t durable_ = 0;   // guarded by commitMutex_
};

// A RawSink in a child process of its own, so that a round trip to it
// crosses processes as one to the indexer does. Killed at destruction.
class RawSinkProcess {
 public:
  explicit RawSinkProcess(RawSink::Options options);
  ~RawSinkProcess();
  RawSinkProcess(const RawSinkProcess&) = delete;
  RawSinkProcess& operator=(const RawSinkProcess&) = delete;
  int port() const { return port_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int port_ = 0;
};

// Runs the calling thread (and the threads it starts from now on) on `cpu`
// only, or on every CPU with -1.
void pinToCpu(int cpu);
