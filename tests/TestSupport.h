// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers of the tests: a temporary home with its qel.ini, free ports,
// waiting on a condition with a deadline, capturing standard output, and a
// child process of one of the programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {

using Clock = std::chrono::steady_clock;

// Keys of the [qelwebs] section of a test home.
using Keys = std::map<std::string, std::string>;

// A temporary folder made the home directory ($QEL_HOME) for its lifetime,
// with a qel.ini whose [qelwebs] section holds short intervals, listens on
// 127.0.0.1 only, and has the given keys on top ("<absent>" leaves a key
// out). The home before it is put back at the end.
class TempHome {
 public:
  explicit TempHome(const std::map<std::string, std::string>& keys = {});
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  // Writes qel.ini anew: [qelwebs] with the defaults overridden by `keys`.
  void writeIni(const std::map<std::string, std::string>& keys);
  void writeFile(const std::string& name, const std::string& text);
  int port() const { return port_; }
  // Takes another free port and writes qel.ini again with it and the keys
  // of the last writeIni.
  void newPort();

 private:
  std::string path_;
  std::string previousHome_;
  bool hadHome_ = false;
  int port_;
  std::map<std::string, std::string> keys_;
};

// A TCP port that nothing listens on now, outside the range the system
// hands out to outgoing connections, chosen at random so that tests that run
// side by side rarely pick the same. A program test that starts the indexer
// still starts it again on another port when the port was taken meanwhile
// (startIndexer).
int freePort();

// The body of an HTTP GET of `path` on `host`:`port` (an IPv4 address),
// from the local address `from` when given ("" when it fails).
std::string httpGet(int port, const std::string& path, const std::string& host = "127.0.0.1",
                    const std::string& from = "");

// One HTTP exchange: `request` sent as it is (any bytes) to 127.0.0.1:`port`,
// the answer read until the server closes or sends nothing for `seconds`.
// status 0 when nothing came back.
struct HttpReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // The value of header `name` (case ignored), "" when absent.
  std::string header(const std::string& name) const;
};
HttpReply httpExchange(int port, const std::string& request, double seconds = 10);
// A GET of `target` ("/api/search?q=x") that asks the server to close.
HttpReply httpGetReply(int port, const std::string& target);

// The samples of a Prometheus scrape: "name{labels}" -> value.
std::map<std::string, double> metricSamples(const std::string& text);

// True when process `pid` listens on TCP port `port` itself (IPv4 or IPv6).
bool listensOn(pid_t pid, int port);

// True when this machine has the IPv6 loopback address ::1.
bool hasIpv6Loopback();

// Polls `condition` until it holds or `seconds` pass; returns whether it held.
bool waitUntil(const std::function<bool()>& condition, double seconds);

// Everything written to standard output (descriptor 1) while it lives.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // What was written so far.
  std::string text() const;
  std::vector<std::string> lines() const;

 private:
  int saved_;
  std::string file_;
};

// Path of a program of the build (qelindexer, qelcollect, qelidx, qelevent);
// a name with a slash is a path already (a program of the system).
std::string program(const std::string& name);

// Runs a program to its end; returns its exit status and what it printed.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult runProgram(const std::string& name, const std::vector<std::string>& args,
                     double timeoutSeconds = 30);

// A program running as a child process, its standard output and error read
// line by line by a thread of its own, so that the program never waits for a
// full pipe. Killed at destruction if still running.
class Child {
 public:
  struct Options {
    std::vector<std::string> environment;  // "NAME=value" on top of this process's
    long descriptorLimit = 0;              // RLIMIT_NOFILE, soft and hard; 0: as it is
    bool readLater = false;                // nobody reads its output until readNow()
  };
  Child(const std::string& name, const std::vector<std::string>& args,
        const std::vector<std::string>& environment = {});
  Child(const std::string& name, const std::vector<std::string>& args, const Options& options);
  // Starts reading the output of a child made with readLater.
  void readNow();
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits for a line containing `text`; true when it came in time.
  bool waitForLine(const std::string& text, double seconds);
  // Number of lines so far that contain `text`.
  int countLines(const std::string& text);
  // Waits for the end; the exit status, or -1 when it did not end in time
  // (or ended by a signal).
  int waitExit(double seconds);
  bool running();
  std::vector<std::string> lines();

 private:
  void readLines();
  pid_t pid_;
  int out_;
  std::mutex m_;
  std::vector<std::string> lines_;  // guarded by m_
  std::thread reader_;
  bool exited_ = false;
  int status_ = -1;
};

// Starts the indexer with `args` in `home` and waits until it listens on
// the home's port. When another process took that port in the meantime
// (the indexer ends with "Address already in use"), it tries again on a new
// port. Fails the test and gives null when the indexer does not listen in
// time.
std::unique_ptr<Child> startIndexer(TempHome& home, const std::vector<std::string>& args = {},
                                    double seconds = 20,
                                    const std::vector<std::string>& environment = {});
std::unique_ptr<Child> startIndexer(TempHome& home, const std::vector<std::string>& args,
                                    const Child::Options& options, double seconds = 20);

}  // namespace qeltest
