// SPDX-License-Identifier: GPL-2.0-or-later
// RedisPeer: redis-server as a child process, redis-benchmark through popen.
#include "bench/RedisPeer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/RawSink.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelSocket.h"

namespace {

// Asks the shell's command -v; system returns 0 only when the program is found.
bool onPath(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// True when the server on `port` answers PING.
bool answers(int port) {
  // Sends an inline PING and reads exactly the seven bytes of "+PONG\r\n". A refused connection or
  // any other socket failure counts as not answering yet.
  try {
    std::unique_ptr<QelSocket> s = QelSocket::connect("127.0.0.1", port);
    s->sendBytes("PING\r\n", 6);
    QelBuffer reply(7);
    long got = 0;
    while (got < 7) got += s->recv(reply, got);
    return std::memcmp(reply.data(), "+PONG\r\n", 7) == 0;
  } catch (const QelException&) {
    return false;
  }
}

}  // namespace

bool RedisPeer::available() { return onPath("redis-server") && onPath("redis-benchmark"); }

RedisPeer::RedisPeer() {
  // mkdtemp replaces the XXXXXX in place, so tmpl becomes the folder's name.
  char tmpl[] = "/tmp/qelredis-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("redis peer: mkdtemp");
    std::exit(1);
  }
  folder_ = tmpl;
  {
    // The probe binds a kernel-chosen loopback port and closes it when the block ends, leaving
    // that number for redis-server to bind.
    RawSink probe;  // borrows a port that nothing listens on afterwards
    port_ = probe.port();
  }
  const std::string port = std::to_string(port_);
  // The empty value after --save turns snapshots off, and a rewrite percentage of 0 stops
  // automatic rewrites of the append file.
  std::vector<std::string> args = {"redis-server",
                                   "--port",
                                   port,
                                   "--bind",
                                   "127.0.0.1",
                                   "--dir",
                                   folder_,
                                   "--appendonly",
                                   "yes",
                                   "--appendfsync",
                                   "always",
                                   "--save",
                                   "",
                                   "--auto-aof-rewrite-percentage",
                                   "0",
                                   "--daemonize",
                                   "no",
                                   "--logfile",
                                   folder_ + "/redis.log"};
  pid_ = ::fork();
  if (pid_ < 0) {
    std::perror("redis peer: fork");
    std::exit(1);
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    std::vector<char*> argv;
    // argv points into the strings of args, which stay alive until execvp replaces the process.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("redis-server", argv.data());
    std::perror("redis peer: execvp redis-server");
    ::_exit(127);
  }
  // Up to 200 tries 50 ms apart (about 10 s). The loop stops early when waitpid reports that the
  // child has already exited.
  for (int i = 0; i < 200; ++i) {
    if (answers(port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "redis-server did not answer on port %d (see %s/redis.log)\n", port_,
               folder_.c_str());
  std::exit(1);
}

RedisPeer::~RedisPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    bool ended = false;
    // Waits for the SIGTERM for up to 200 × 50 ms before falling back to SIGKILL.
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

double RedisPeer::rpushRate(int clients, std::uint64_t requests) const {
  const std::string command = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port_) +
                              " -t rpush -P 1 -c " + std::to_string(clients) + " -n " +
                              std::to_string(requests) + " --csv 2>/dev/null";
  // With -P 1 each client has one request in flight. stderr is discarded, and the whole CSV output
  // is read before parsing.
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) {
    std::perror("redis peer: popen");
    return 0;
  }
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
  ::pclose(out);
  // "test","rps",...  then  "RPUSH","12345.67",...
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("\"RPUSH\"", 0) != 0) continue;
    // "\"RPUSH\"" is seven characters followed by a comma, so the second field's opening quote is
    // searched from position 8. For "RPUSH","12345.67" it is found at 8, and strtod reads
    // 12345.67, stopping at the closing quote.
    const auto open = line.find('"', 8);
    if (open != std::string::npos) return std::strtod(line.c_str() + open + 1, nullptr);
  }
  // No RPUSH line was found, so the raw output is shown and the rate is 0.
  std::fprintf(stderr, "redis-benchmark said: %s\n", text.c_str());
  return 0;
}
