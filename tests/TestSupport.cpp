// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers of the tests.
#include "tests/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/QelConsole.h"

#ifndef QEL_BIN_DIR
// Without a build-given directory, program() resolves bare names against the current directory.
#define QEL_BIN_DIR "."
#endif

namespace qeltest {

// The port is taken in the initializer list because writeIni, called last, writes it into qel.ini;
// the previous $QEL_HOME is saved so that the destructor can restore it.
TempHome::TempHome(const std::map<std::string, std::string>& keys) : port_(freePort()) {
  char tmpl[] = "/tmp/qeltest-XXXXXX";
  path_ = ::mkdtemp(tmpl);
  if (const char* before = std::getenv("QEL_HOME")) {
    hadHome_ = true;
    previousHome_ = before;
  }
  ::setenv("QEL_HOME", path_.c_str(), 1);
  writeIni(keys);
}

// The error_code overload of remove_all keeps a failed removal from throwing out of the
// destructor.
TempHome::~TempHome() {
  if (hadHome_) {
    ::setenv("QEL_HOME", previousHome_.c_str(), 1);
  } else {
    ::unsetenv("QEL_HOME");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Reuses keys_ from the last writeIni, so a retry on a new port keeps the same overrides.
void TempHome::newPort() {
  port_ = freePort();
  writeIni(keys_);
}

// keys_ is stored before use so that newPort can rewrite the same file. Given keys replace
// defaults, and "<absent>" drops a key: {"reportInterval", "<absent>"} writes no reportInterval
// line. The map writes keys in sorted order.
void TempHome::writeIni(const std::map<std::string, std::string>& keys) {
  keys_ = keys;
  std::map<std::string, std::string> all = {
      {"indexName", "qelwebs"},         {"indexerPort", std::to_string(port_)},
      {"reportInterval", "1"},          {"reportRateThreshold", "1.0"},
      {"reportAlarmCount", "0"},        {"schedulerInterval", "1"},
      {"schedulerBatchSize", "100000"}, {"bindAddress", "127.0.0.1"},
  };
  for (const auto& [k, v] : keys) all[k] = v;
  std::ostringstream ini;
  ini << "[qelwebs]\n";
  for (const auto& [k, v] : all) {
    if (v != "<absent>") ini << k << " = " << v << "\n";
  }
  writeFile("qel.ini", ini.str());
}

void TempHome::writeFile(const std::string& name, const std::string& text) {
  std::ofstream(path_ + "/" + name) << text;
}

// Probes random ports by binding to them, looping until one bind succeeds. The generator is seeded
// from the pid and the clock so that parallel test processes draw different sequences. The static
// mutex serializes threads that share it.
int freePort() {
  // Below the usual range of outgoing ports (32768 to 60999), so that no
  // client connection of a parallel test takes it.
  constexpr int kFirst = 20000, kCount = 12000;
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) * 2654435761u ^
                          static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  for (;;) {
    // rng() % 12000 lies in 0..11999, so ports run from 20000 to 31999.
    int port = kFirst + static_cast<int>(rng() % kCount);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);  // as the indexer binds
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The probe socket is closed at once, so the port is only known free at this moment;
    // startIndexer retries when it was taken later.
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
}

// With `from` empty no bind is made. Otherwise the socket is bound to that address first, and a
// bind that fails skips the connect.
std::string httpGet(int port, const std::string& path, const std::string& host,
                    const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  bool bound = from.empty() || (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) == 1 &&
                                ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (bound && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 makes the server close after its answer, which ends the read loop below at end of
    // file.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[8192];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // The +4 skips the blank line's CRLFCRLF; a reply with no header end, including no reply at all,
  // gives "".
  const auto body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

HttpReply httpExchange(int port, const std::string& request, double seconds) {
  HttpReply r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE, which
      // would end the test process.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may close before reading it all
      sent += static_cast<std::size_t>(n);
    }
    char buf[16384];
    pollfd p{fd, POLLIN, 0};
    // The timeout restarts on each poll, so `seconds` bounds each silence, not the whole exchange.
    while (::poll(&p, 1, static_cast<int>(seconds * 1000)) == 1) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto end = reply.find("\r\n\r\n");
  // When no blank line came, head takes the whole reply and body stays empty.
  r.head = reply.substr(0, end);
  if (end != std::string::npos) r.body = reply.substr(end + 4);
  // Example: "HTTP/1.1 404 Not Found" gives 404 from the text after the first space; a reply not
  // starting with "HTTP/" leaves status 0.
  if (reply.compare(0, 5, "HTTP/") == 0) {
    const auto space = reply.find(' ');
    if (space != std::string::npos) r.status = std::atoi(reply.c_str() + space + 1);
  }
  return r;
}

// "Connection: close" lets the read end when the server closes rather than after the idle timeout.
HttpReply httpGetReply(int port, const std::string& target) {
  return httpExchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// A line matches only when its colon sits right after exactly name.size() characters equal to
// `name` ignoring case. "content-type: text/html\r" asked as "Content-Type" gives "text/html",
// with the CR and leading spaces removed.
std::string HttpReply::header(const std::string& name) const {
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "";
}

// The last space splits name from value, so labels holding spaces stay in the name: `q{k="a b"} 3`
// maps `q{k="a b"}` to 3. Comment lines are skipped, and a repeated name keeps its last value.
std::map<std::string, double> metricSamples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Matches the process's socket inodes against listening sockets in the kernel TCP tables. An
// unreadable fd folder, as for a process that has ended, leaves no inodes and so gives false.
bool listensOn(pid_t pid, int port) {
  // The socket inodes the process holds...
  std::set<std::string> inodes;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string target = std::filesystem::read_symlink(it->path(), error).string();
    // Links read "socket:[12345]"; substr(8, size - 9) strips the 8-character prefix and the
    // closing bracket, leaving "12345".
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  // ...and the listening TCP sockets of the system, IPv4 and IPv6: "sl local
  // remote st ... inode".
  char wanted[8];
  // The local address ends in the port as four uppercase hex digits, for example 20480 as ":5000".
  // This is 6 bytes with the NUL and fits in 8.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    // Skips the header line of each table.
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && local.size() >= 5 && local.substr(local.size() - 5) == wanted &&
          inodes.count(inode)) {
        return true;
      }
    }
  }
  return false;
}

// Binding to ::1 with port 0 tests only that the address exists; the socket is closed straight
// away.
bool hasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool has = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return has;
}

// The condition is checked before the deadline, so one already true returns true even with 0
// seconds; it is polled every 5 ms.
bool waitUntil(const std::function<bool()>& condition, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Stdio is flushed before the redirect so that earlier buffered output is not written into the
// capture. saved_ keeps the original descriptor 1, and the temporary descriptor is closed because
// 1 now refers to the file.
StdoutCapture::StdoutCapture() {
  char tmpl[] = "/tmp/qelout-XXXXXX";
  int fd = ::mkstemp(tmpl);
  file_ = tmpl;
  std::fflush(stdout);
  saved_ = ::dup(1);
  ::dup2(fd, 1);
  ::close(fd);
}

// Output is flushed into the file before descriptor 1 is restored, so that pending text does not
// reach the terminal; the file is then unlinked.
StdoutCapture::~StdoutCapture() {
  consoleFlush(std::chrono::seconds(5));
  std::fflush(stdout);
  ::dup2(saved_, 1);
  ::close(saved_);
  ::unlink(file_.c_str());
}

std::string StdoutCapture::text() const {
  consoleFlush(std::chrono::seconds(5));  // the console's thread writes what was queued
  std::fflush(stdout);
  // The file is read afresh on each call, so every call returns everything captured so far.
  std::ifstream in(file_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> StdoutCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// "qelidx" becomes QEL_BIN_DIR + "/qelidx"; "/bin/sh" stays as given.
std::string program(const std::string& name) {
  return name.find('/') == std::string::npos ? std::string(QEL_BIN_DIR) + "/" + name : name;
}

Child::Child(const std::string& name, const std::vector<std::string>& args,
             const std::vector<std::string>& environment)
    : Child(name, args, Options{environment, 0, false}) {}

Child::Child(const std::string& name, const std::vector<std::string>& args,
             const Options& options) {
  const std::vector<std::string>& environment = options.environment;
  int pipefd[2];
  // The read end is close-on-exec so the program does not inherit it. dup2 in the child clears
  // that flag on descriptors 1 and 2, so only the write end survives the exec.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) std::abort();
  std::string path = program(name);
  // argv is built before fork so that the child only calls system functions between fork and exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    // A fresh signal state: the test runner may have blocked or ignored some.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // putenv keeps pointers into `environment`, which stays alive in the child's copy of memory
    // until execv replaces it.
    for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    if (options.descriptorLimit > 0) {
      rlimit lim{static_cast<rlim_t>(options.descriptorLimit),
                 static_cast<rlim_t>(options.descriptorLimit)};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  out_ = pipefd[0];
  if (!options.readLater) readNow();
}

void Child::readNow() {
  // The joinable check makes a second call a no-op.
  if (!reader_.joinable()) reader_ = std::thread([this] { readLines(); });
}

Child::~Child() {
  // SIGKILL makes the program close its pipe end, so the join below can finish.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    waitExit(10);
  }
  if (reader_.joinable()) reader_.join();
  ::close(out_);
}

void Child::signal(int sig) { ::kill(pid_, sig); }

// `partial` carries an unfinished line across reads: "ab\ncd" stores "ab" and keeps "cd", and a
// later "e\n" stores "cde". m_ is held only while lines are moved. A last line without a newline
// is stored at end of file.
void Child::readLines() {
  std::string partial;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer has gone
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t from = 0, nl;
    std::lock_guard<std::mutex> lock(m_);
    while ((nl = partial.find('\n', from)) != std::string::npos) {
      lines_.push_back(partial.substr(from, nl - from));
      from = nl + 1;
    }
    partial.erase(0, from);
  }
  std::lock_guard<std::mutex> lock(m_);
  if (!partial.empty()) lines_.push_back(partial);
}

bool Child::waitForLine(const std::string& text, double seconds) {
  return waitUntil([&] { return countLines(text) > 0; }, seconds);
}

// Counts lines containing `text`, not occurrences: a line with it twice counts once.
int Child::countLines(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_);
  int n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

// Once reaped, the pid cannot be waited for again, so exited_ and status_ keep the result. A death
// by signal records -1.
bool Child::running() {
  if (exited_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return !exited_;
}

int Child::waitExit(double seconds) {
  // The reader is joined only when the program has ended, so a timeout returns -1 without blocking
  // on it.
  if (!waitUntil([&] { return !running(); }, seconds)) return -1;
  // The program is gone, so its end of the pipe is closed: the reader ends
  // once it has every line.
  if (reader_.joinable()) reader_.join();
  return status_;
}

std::vector<std::string> Child::lines() {
  // Returns a copy under the lock so callers can iterate while the reader keeps appending.
  std::lock_guard<std::mutex> lock(m_);
  return lines_;
}

std::unique_ptr<Child> startIndexer(TempHome& home, const std::vector<std::string>& args,
                                    double seconds, const std::vector<std::string>& environment) {
  return startIndexer(home, args, Child::Options{environment, 0, false}, seconds);
}

std::unique_ptr<Child> startIndexer(TempHome& home, const std::vector<std::string>& args,
                                    const Child::Options& options, double seconds) {
  // Up to 5 attempts, each with a new process. The wait ends early when the program exits, and
  // running() is checked again afterwards because the condition may have held only by exiting.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto indexer = std::make_unique<Child>("qelindexer", args, options);
    bool listens = waitUntil(
        [&] { return !indexer->running() || listensOn(indexer->pid(), home.port()); }, seconds);
    if (listens && indexer->running()) return indexer;
    // A child made with readLater has no reader yet; starting one lets its output be searched and
    // shown.
    indexer->readNow();
    // Only an exit within 5 s that printed "Address already in use" leads to a new port; anything
    // else fails the test, and the returned child's destructor kills a program that is still
    // running.
    if (indexer->waitExit(5) != -1 && indexer->countLines("Address already in use") > 0) {
      home.newPort();
      continue;
    }
    std::string output;
    for (const auto& l : indexer->lines()) output += l + "\n";
    ADD_FAILURE() << "the indexer does not listen on port " << home.port() << ":\n" << output;
    return nullptr;
  }
  ADD_FAILURE() << "no free port for the indexer";
  return nullptr;
}

// When the timeout passes, status is -1 and the Child destructor kills the program before
// returning.
RunResult runProgram(const std::string& name, const std::vector<std::string>& args,
                     double timeoutSeconds) {
  Child child(name, args);
  RunResult r;
  r.status = child.waitExit(timeoutSeconds);
  for (const auto& l : child.lines()) r.output += l + "\n";
  return r;
}

}  // namespace qeltest
