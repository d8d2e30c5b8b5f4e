// SPDX-License-Identifier: GPL-2.0-or-later
// The indexer as a systemd service: readiness once it listens, a status
// line each row, the watchdog's pings from the start on, the stop, and more
// time asked for while it starts. The test is the service manager: a
// notification socket of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "common/QelLock.h"
#include "driver/QelServiceWatchdog.h"
#include "tests/TestSupport.h"

namespace {

// A datagram socket at `path` that collects what the indexer sends.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Every message that arrives within `seconds`, with when it came.
  void collect(double seconds) {
    const auto until = qeltest::Clock::now() + std::chrono::duration<double>(seconds);
    char buf[4096];
    while (qeltest::Clock::now() < until) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0)
        messages.emplace_back(qeltest::Clock::now(), std::string(buf, static_cast<std::size_t>(n)));
    }
  }
  // Index of the first message that holds `text` (after `from`), or -1.
  int find(const std::string& text, int from = 0) const {
    for (std::size_t i = static_cast<std::size_t>(from); i < messages.size(); ++i) {
      if (messages[i].second.find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& m : messages) n += m.second.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::pair<qeltest::Clock::time_point, std::string>> messages;

 private:
  std::string path_;
  int fd_;
};

}  // namespace

TEST(ServiceTest, ReadinessStatusWatchdogAndStopReachTheServiceManager) {
  qeltest::TempHome home;
  ASSERT_EQ(qeltest::runProgram("qelidx", {"create", "qelwebs", "--engine", "ids"}).status, 0);
  NotifySocket manager(home.path() + "/notify");
  auto indexer = qeltest::startIndexer(
      home, {}, 20, {"NOTIFY_SOCKET=" + home.path() + "/notify", "WATCHDOG_USEC=2000000"});
  ASSERT_TRUE(indexer);
  manager.collect(12);  // through the 10 s of the start and the first rows
  const std::size_t whileRunning = manager.messages.size();
  indexer->signal(SIGTERM);
  EXPECT_EQ(indexer->waitExit(60), 0);
  manager.collect(0.5);

  const int extend = manager.find("EXTEND_TIMEOUT_USEC=");
  const int ready = manager.find("READY=1");
  ASSERT_GE(ready, 0);
  EXPECT_GE(extend, 0);
  EXPECT_LT(extend, ready);  // more time was asked for while it started
  EXPECT_NE(manager.messages[ready].second.find("STATUS=serving webspace qelwebs on port " +
                                                std::to_string(home.port())),
            std::string::npos);
  EXPECT_GT(manager.find("STATUS=queued 0, 0.000 new/s, index available", ready), ready);
  // A ping every second (half of WATCHDOG_USEC) from readiness on, through
  // the start's 10 s: never a gap of the whole interval.
  std::vector<qeltest::Clock::time_point> pings;
  for (std::size_t i = 0; i < whileRunning; ++i) {
    if (manager.messages[i].second == "WATCHDOG=1") pings.push_back(manager.messages[i].first);
  }
  ASSERT_GE(pings.size(), 8u);
  EXPECT_LT(pings.front() - manager.messages[ready].first, std::chrono::milliseconds(1500));
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_LT(pings[i] - pings[i - 1], std::chrono::milliseconds(1900)) << "ping " << i;
  }
  EXPECT_GE(manager.find("STOPPING=1", static_cast<int>(whileRunning)), 0);
}

// The pings stop while a thread holds the process-wide lock for good (every
// connection, the scheduler and the reporter would wait on it), and go on
// when it is free again.
TEST(ServiceTest, WatchdogPingsOnlyWhileTheLockIsFree) {
  qeltest::TempHome home;
  NotifySocket manager(home.path() + "/notify");
  ::setenv("NOTIFY_SOCKET", (home.path() + "/notify").c_str(), 1);
  ::setenv("WATCHDOG_USEC", "400000", 1);
  {
    QelServiceWatchdog watchdog(nullptr);
    manager.collect(1);
    const int before = manager.count("WATCHDOG=1");
    EXPECT_GE(before, 3);
    {
      static QelLock held;
      QelLockGuard stuck(held);
      manager.collect(1.2);
      EXPECT_LE(manager.count("WATCHDOG=1"), before + 1);  // one may have been on its way
    }
    const int stalled = manager.count("WATCHDOG=1");
    manager.collect(1);
    EXPECT_GE(manager.count("WATCHDOG=1"), stalled + 3);
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
}
