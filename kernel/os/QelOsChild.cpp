// SPDX-License-Identifier: GPL-2.0-or-later
// osRunInChild: fork, a pipe for the answer, setrlimit in the child, poll
// with a deadline and waitpid in the parent.
#include "kernel/os/QelOsChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace {

// Bytes of this process's address space now (from /proc/self/statm).
std::uint64_t addressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Writes all of `bytes` to `fd`; false when the reader is gone.
bool writeAll(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

[[noreturn]] void childMain(int out, const std::function<std::string()>& work,
                            std::uint64_t memoryBytes) {
  // Only the answer's pipe stays open for writing; the parent's stdio
  // buffers are never flushed here (_exit).
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(addressSpaceBytes() + memoryBytes);
  ::setrlimit(RLIMIT_AS, &limit);
  rlimit noCore{};  // a crash leaves no core file behind
  ::setrlimit(RLIMIT_CORE, &noCore);
  // A crash ends the child as the system ends it, not through a handler
  // the caller installed for itself.
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::signal(sig, SIG_DFL);
  try {
    const std::string answer = work();
    _exit(writeAll(out, answer.data(), answer.size()) ? 0 : 4);
  } catch (...) {
    _exit(3);
  }
}

}  // namespace

OsChildResult osRunInChild(const std::function<std::string()>& work, int timeoutMillis,
                           std::uint64_t memoryBytes, std::size_t maxOutput) {
  OsChildResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.why = std::string("pipe2: ") + std::strerror(errno);
    return r;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    r.why = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  if (pid == 0) {
    ::close(fds[0]);
    childMain(fds[1], work, memoryBytes);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  bool late = false, tooMuch = false;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline is checked above
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child closed its end: it ended
    if (r.output.size() + static_cast<std::size_t>(n) > maxOutput) {
      tooMuch = true;
      break;
    }
    r.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (late || tooMuch) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) {
    r.ending = OsChildResult::Ending::failed;
    r.why = std::string("waitpid: ") + std::strerror(errno);
  } else if (late) {
    r.ending = OsChildResult::Ending::timedOut;
    r.why = "took longer than " + std::to_string(timeoutMillis) + " ms";
  } else if (tooMuch) {
    r.ending = OsChildResult::Ending::tooMuchOutput;
    r.why = "its text is longer than " + std::to_string(maxOutput) + " bytes";
  } else if (WIFSIGNALED(status)) {
    r.ending = OsChildResult::Ending::killedBySignal;
    r.code = WTERMSIG(status);
    r.why = std::string("crashed (") + ::strsignal(r.code) + ")";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.ending = OsChildResult::Ending::failed;
    r.code = WEXITSTATUS(status);
    r.why = "failed (exit status " + std::to_string(r.code) + ", perhaps out of memory)";
  } else {
    r.ending = OsChildResult::Ending::finished;
    return r;
  }
  r.output.clear();
  return r;
}
