// SPDX-License-Identifier: GPL-2.0-or-later
// RedisPeer: the benchmarks' peer for durable acknowledgements. Debian's
// redis-server, started as a child process in a temporary folder of /tmp
// (the filesystem of the benchmark indexers' journals) on a free loopback
// port, with every write appended and fsynced before its reply
// (appendonly yes, appendfsync always, no snapshots), and redis-benchmark
// run against it. Used by the benchmark's main thread only; the server is
// stopped by its pid at destruction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class RedisPeer {
 public:
  // True when redis-server and redis-benchmark are on the PATH.
  static bool available();
  // Starts the server and waits until it answers; exits the benchmark with
  // a line when it does not.
  RedisPeer();
  // Stops the server (SIGTERM, then SIGKILL after 10 s) and removes its folder.
  ~RedisPeer();
  RedisPeer(const RedisPeer&) = delete;
  RedisPeer& operator=(const RedisPeer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Requests per second of `redis-benchmark -t rpush -P 1 -c clients -n
  // requests`: every client sends one RPUSH and waits for its reply.
  double rpushRate(int clients, std::uint64_t requests) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string folder_;
};
