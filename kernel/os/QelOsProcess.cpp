// SPDX-License-Identifier: GPL-2.0-or-later
// The running process: program folder, status figures, descriptors, output.
#include "kernel/os/QelOsProcess.h"

#include <dirent.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

long osProcessId() { return static_cast<long>(::getpid()); }

std::string osProgramDirectory() {
  char path[PATH_MAX];
  // One byte is held back, and readlink writes no terminator, so the string is built from the
  // returned length n. For "/opt/q/bin/qel" the result is "/opt/q/bin".
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<std::size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

long osProcessStatusField(long pid, const char* field) {
  // The status file is read as whitespace-separated words, so `field` must carry its colon, e.g.
  // "VmRSS:". The number after the first matching word is returned. A file that cannot be opened
  // or lacks the key yields -1.
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      long n = 0;
      status >> n;
      return n;
    }
  }
  return -1;
}

long osOpenDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  long n = 0;
  while (dirent* e = ::readdir(dir)) {
    // Skips "." and ".." (and any name starting with a dot), counting only numbered descriptor
    // entries.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // opendir itself holds one descriptor while listing, so it is subtracted from the count.
  return n - 1;  // the descriptor of the listing itself
}

long osDescriptorLimit() {
  rlimit lim{};
  // An unlimited soft limit, or a failed query, is reported as 1<<20 = 1048576.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1L << 20;
  return static_cast<long>(lim.rlim_cur);
}

bool osWriteStandardOutput(const char* data, std::size_t length) {
  // A short write advances `data` and retries the rest, and an interrupted one is retried. Any
  // other failure returns false with part possibly written.
  while (length > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

void osPrintLine(std::string_view text) {
  // The line end is appended to a copy so that text and newline go to osWriteStandardOutput in a
  // single buffer.
  std::string line(text);
  line.push_back('\n');
  (void)osWriteStandardOutput(line.data(), line.size());
}

bool osStandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
