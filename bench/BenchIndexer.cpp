// SPDX-License-Identifier: GPL-2.0-or-later
// BenchIndexer: starting and ending a measured indexer.
#include "bench/BenchIndexer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "bench/RawSink.h"
#include "collector/QelCollectorClient.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelOsProcess.h"
#include "kernel/os/QelSocket.h"

// Handed to posix_spawn so the child gets this process's environment, QEL_HOME included.
extern char** environ;

// The VmRSS: field of the process's status.
long residentKiB(pid_t pid) { return osProcessStatusField(pid, "VmRSS:"); }

pid_t benchSpawnQuiet(const std::string& program, const std::vector<std::string>& args) {
  // The pointers come from `program` and `args`, which outlive the spawn; posix_spawn needs the
  // closing nullptr.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These actions reopen stdout and stderr on /dev/null in the child only; stdin stays inherited.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, hence strerror(rc).
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "posix_spawn %s: %s\n", program.c_str(), std::strerror(rc));
    return -1;
  }
  return pid;
}

int benchBorrowPort() {
  // The probe closes on return, freeing its port, which another process could still take before
  // the caller binds it.
  RawSink probe;  // a port that nothing listens on afterwards
  return probe.port();
}

std::map<std::string, double> benchScrapeMetrics(int port) {
  std::map<std::string, double> samples;
  std::unique_ptr<QelSocket> s = QelSocket::connect("127.0.0.1", port);
  // HTTP/1.0 makes the server close after the page, and only that connection end ends the read
  // loop.
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  s->sendBytes(request.data(), request.size());
  std::string page;
  QelBuffer buffer(65536);
  // An interrupt retries the recv; any other exception leaves to the caller, which
  // waitUntilScheduling catches.
  for (;;) {
    try {
      const long n = s->recv(buffer);
      page.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    } catch (const QelExcSocketConnectionEnd&) {
      break;
    } catch (const QelExcSocketInterrupt&) {
    }
  }
  std::istringstream lines(page.substr(page.find("\r\n\r\n") + 4));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the last space keeps a label with spaces inside the name: `x{call="status"} 3`
    // gives `x{call="status"}` -> 3; a repeated name keeps its last value.
    const auto blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    samples[line.substr(0, blank)] = std::strtod(line.c_str() + blank + 1, nullptr);
  }
  return samples;
}

BenchIndexer::BenchIndexer(int reportInterval, int schedulerInterval, int cpu, const char* journal,
                           int metricsPort, const char* engine, unsigned shards)
    : metricsPort_(metricsPort) {
  char tmpl[] = "/tmp/qelbench-XXXXXX";
  // mkdtemp rewrites XXXXXX in tmpl in place; the path is copied into home_ before tmpl leaves
  // scope.
  home_ = ::mkdtemp(tmpl);
  {
    RawSink probe;  // borrows a port that nothing listens on afterwards
    port_ = probe.port();
  }
  // Written before QEL_HOME is set and before qelidx runs, so the create command and the forked
  // indexer both read it from home_.
  std::ofstream(home_ + "/qel.ini")
      << "[qelwebs]\nindexName = qelwebs\nindexerPort = " << port_
      << "\nreportInterval = " << reportInterval
      << "\nreportRateThreshold = 0\nreportAlarmCount = 0\nschedulerInterval = "
      << schedulerInterval << "\nschedulerBatchSize = 100000\njournal = " << journal
      << "\nbindAddress = 127.0.0.1\nmetricsPort = " << metricsPort << "\n";
  ::setenv("QEL_HOME", home_.c_str(), 1);
  std::string create = std::string(QEL_BIN_DIR) + "/qelidx create qelwebs --engine " + engine;
  if (shards != 1) create += " --shards " + std::to_string(shards);
  // Runs through the shell with the QEL_HOME just set; any nonzero status ends the benchmark.
  if (std::system(create.c_str()) != 0) std::exit(1);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (cpu >= 0) pinToCpu(cpu);  // inherited by every thread it starts
    // Only stdout goes to /dev/null; the indexer's stderr stays on the benchmark's.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    std::string bin = std::string(QEL_BIN_DIR) + "/qelindexer";
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Tries a connection up to 200 times, 50 ms apart, about 10 s; the first that succeeds ends the
  // constructor and the client closes on leaving scope.
  for (int i = 0; i < 200; ++i) {
    try {
      QelCollectorClient probeClient("127.0.0.1", port_);
      return;
    } catch (const QelException&) {
      ::usleep(50000);
    }
  }
  std::fprintf(stderr, "the indexer does not listen on port %d\n", port_);
  std::exit(1);
}

BenchIndexer::~BenchIndexer() {
  // pid_ is -1 after stopSeconds, so a stopped indexer is not signalled again; waitpid reaps the
  // killed one.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code form keeps a failing removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

bool BenchIndexer::waitUntilScheduling(double seconds) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
         seconds) {
    // Without a metrics port the loop only sleeps until `seconds` pass and returns false.
    if (metricsPort_ > 0) {
      try {
        const auto samples = benchScrapeMetrics(metricsPort_);
        // A status call counted by the indexer shows the scheduler has begun its cycles.
        auto found = samples.find("qelindexer_index_call_seconds_count{call=\"status\"}");
        if (found != samples.end() && found->second > 0) return true;
      } catch (const QelException&) {
        // not serving yet
      }
    }
    ::usleep(100000);
  }
  return false;
}

long BenchIndexer::residentKiB() const { return ::residentKiB(pid_); }

// Timed from SIGINT to reaping the process; setting pid_ to -1 makes the destructor skip the kill.
double BenchIndexer::stopSeconds() {
  auto start = std::chrono::steady_clock::now();
  ::kill(pid_, SIGINT);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
