// SPDX-License-Identifier: GPL-2.0-or-later
// Process-wide services: console lines, the one lock, the globals object,
// the indexer's exceptions and the thread launcher.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/QelConsole.h"
#include "common/QelIndexerExceptions.h"
#include "common/QelIndexerGlobals.h"
#include "common/QelLock.h"
#include "common/QelThread.h"
#include "tests/TestSupport.h"

// Four threads print 200 lines each of 60 copies of their own letter, giving 800 lines, and a line
// that mixes letters would mean two prints interleaved.
TEST(ConsoleTest, LinesFromManyThreadsStayWhole) {
  QelIndexerGlobals globals;
  qeltest::StdoutCapture out;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) consolePrint(QelString(std::string(60, char('a' + t))));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_EQ(l, std::string(60, l[0]));
}

TEST(ConsoleTest, PrintsWithoutServices) {
  // Needs the globals object of the earlier test to be gone, so printing is shown to work while no
  // console lock exists.
  ASSERT_FALSE(QelIndexerGlobals::isActive());
  qeltest::StdoutCapture out;
  consolePrint(QelString("before"));
  EXPECT_EQ(out.text(), "before\n");
}

TEST(LockTest, GuardIsRecursiveAndAllLockObjectsExcludeEachOther) {
  QelLock a, b;
  {
    QelLockGuard outer(a);
    QelLockGuard inner(b);  // the same thread takes it again without blocking
  }
  // While one thread holds a guard on a, no other thread can take the lock
  // that a guard on b would take; once it is gone, it can.
  auto otherThreadCanTakeIt = [] {
    bool took = false;
    std::thread([&] {
      took = qelProcessLock().try_lock();
      if (took) qelProcessLock().unlock();
    }).join();
    return took;
  };
  {
    QelLockGuard guard(a);
    EXPECT_FALSE(otherThreadCanTakeIt());
  }
  EXPECT_TRUE(otherThreadCanTakeIt());
  std::atomic<bool> secondInside{false};
  std::thread second;
  {
    QelLockGuard guard(a);
    // This guard on b needs the same process lock, so it waits until the guard on a ends; the join
    // then shows it got in.
    second = std::thread([&] {
      QelLockGuard other(b);
      secondInside = true;
    });
    EXPECT_FALSE(otherThreadCanTakeIt());
    EXPECT_FALSE(secondInside.load());
  }
  second.join();
  EXPECT_TRUE(secondInside.load());
}

TEST(GlobalsTest, MembersExistOnlyWhileTheObjectLives) {
  {
    QelIndexerGlobals globals;
    EXPECT_TRUE(QelIndexerGlobals::isActive());
    EXPECT_NE(QelIndexerGlobals::consoleLock(), nullptr);
    EXPECT_NE(QelIndexerGlobals::indexLock(), nullptr);
    EXPECT_NE(QelIndexerGlobals::catalog(), nullptr);
  }
  EXPECT_FALSE(QelIndexerGlobals::isActive());
  EXPECT_EQ(QelIndexerGlobals::consoleLock(), nullptr);
  EXPECT_EQ(QelIndexerGlobals::indexLock(), nullptr);
  EXPECT_EQ(QelIndexerGlobals::catalog(), nullptr);
}

TEST(IndexerExceptionTest, IdsAndFamilies) {
  QelExcIndexerFatal fatal(2);
  EXPECT_EQ(fatal.errorId(), 2002u);
  EXPECT_STREQ(fatal.component().c_str(), "Indexer");
  bool caughtAsNonFatal = false;
  // The fatal handler comes first, so the flag is set only if the non-fatal exception is not also
  // a QelExcFatal; ids add 2000 to the number, 5 giving 2005.
  try {
    throw QelExcIndexerNonFatal(5);
  } catch (const QelExcFatal&) {
  } catch (const QelExcNonFatal& e) {
    caughtAsNonFatal = e.errorId() == 2005;
  }
  EXPECT_TRUE(caughtAsNonFatal);
  // Exit statuses: the id, but never one that reads as success.
  EXPECT_EQ(qelExitStatusFor(2002), 2002);
  // A POSIX exit status keeps only the low 8 bits: 2048 % 256 is 0, while 2002 % 256 is 210.
  EXPECT_EQ(qelExitStatusFor(2048), -1);
  EXPECT_EQ(qelExitStatusFor(0), -1);
}

namespace {
// Its entry marks that it ran and then yields until released, so the worker stays counted as long
// as the test needs.
struct Probe {
  std::atomic<bool> ran{false};
  std::atomic<bool> release{false};
  static int entry(Probe* p) {
    p->ran = true;
    while (!p->release.load()) std::this_thread::yield();
    return 0;
  }
};
}  // namespace

TEST(ThreadTest, StartReturnsOnceTheThreadRunsAndIsCountedUntilItEnds) {
  // Starts from no workers so leftovers from other tests cannot skew the counts; a wait of 0
  // returns the number still running at once.
  ASSERT_EQ(qelWaitForWorkers(5), 0);
  Probe probe;
  qelStartThread(&Probe::entry, &probe);
  EXPECT_TRUE(qeltest::waitUntil([&] { return probe.ran.load(); }, 5));
  EXPECT_EQ(qelRunningWorkers(), 1);
  EXPECT_EQ(qelWaitForWorkers(0), 1);
  probe.release = true;
  EXPECT_EQ(qelWaitForWorkers(5), 0);
}
