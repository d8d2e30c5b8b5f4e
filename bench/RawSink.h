// RawSink: the baseline of the network figures. A plain TCP server on
// loopback with a thread per connection that reads and counts bytes and
// answers "OK" to every record whose last byte asks for it (it looks at that
// byte only): what the indexer does on the wire with none of its work. Its
// threads can be given the indexer's stack and receive-buffer sizes, and a
// CPU to run on.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class RawSink {
 public:
  struct Options {
    std::size_t stackSize = 0;            // 0: the system's default
    std::size_t bufferSize = 256 * 1024;  // allocated, touched as data arrives
    int cpu = -1;                         // -1: any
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
  pthread_t startThread(void* (*routine)(void*), void* argument);

  Options options_;
  int listenFd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  pthread_t acceptor_;
  std::mutex m_;
  std::vector<pthread_t> readers_;  // guarded by m_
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
