// SPDX-License-Identifier: GPL-2.0-or-later
// BenchIndexer: a qelindexer process of the benchmarks, in a temporary home
// with its own index, listening on a free port. Killed at destruction.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class BenchIndexer {
 public:
  // Starts it with the given intervals and journal mode and waits until it
  // listens; with a `cpu` of 0 or more every thread of it runs on that CPU
  // only; with a `metricsPort` it serves its metrics there. Its index
  // `qelwebs` is made with `engine` ("ids" or "text"), a text index in
  // `shards` shards.
  BenchIndexer(int reportInterval, int schedulerInterval, int cpu = -1,
               const char* journal = "fsync", int metricsPort = 0, const char* engine = "ids",
               unsigned shards = 1);
  ~BenchIndexer();
  BenchIndexer(const BenchIndexer&) = delete;
  BenchIndexer& operator=(const BenchIndexer&) = delete;

  int port() const { return port_; }
  const std::string& home() const { return home_; }
  pid_t pid() const { return pid_; }
  // Waits until the scheduler has begun its cycles (the process starts it
  // some seconds after it listens), read from the metrics, so that a figure
  // measures a running indexer, not its start; false after `seconds`, or
  // at once without a metrics port.
  bool waitUntilScheduling(double seconds);
  // Resident memory in KiB.
  long residentKiB() const;
  // Sends SIGINT and returns the seconds until the process ended.
  double stopSeconds();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int metricsPort_ = 0;
  std::string home_;
};

// Resident memory of a process in KiB.
long residentKiB(pid_t pid);
// Starts `program` with `args`, its output to /dev/null, without copying
// this process's memory (as a shell would); the pid, or -1 with a line on
// stderr when it cannot be started.
pid_t benchSpawnQuiet(const std::string& program, const std::vector<std::string>& args);
// A free TCP port of the loopback (nothing listens on it afterwards).
int benchBorrowPort();
// The metrics page of the indexer on `port`, every sample line as name -> value.
std::map<std::string, double> benchScrapeMetrics(int port);
