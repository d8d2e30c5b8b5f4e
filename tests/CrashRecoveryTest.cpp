// SPDX-License-Identifier: GPL-2.0-or-later
// An OK is a promise: collectors that wait for every OK, the indexer killed
// (SIGKILL) at a random moment while it takes records and the scheduler
// runs, then started again: every acknowledged id reaches the index, none
// twice, none that no collector sent. In both journal modes that survive a
// killed process.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "collector/QelCollectorClient.h"
#include "kernel/lang/QelException.h"
#include "tests/TestSupport.h"

using qeltest::runProgram;

namespace {

struct Delivered {
  std::mutex m;
  std::set<std::int32_t> sent;   // whole records handed to the socket
  std::set<std::int32_t> acked;  // and answered
};

// Sends bursts of records, the last of each asking for its OK, until the
// connection breaks or `until`.
void collect(int number, int port, std::atomic<bool>& stop, Delivered& d) {
  std::int32_t next = number * 10000000 + 1;
  std::mt19937 rng(static_cast<unsigned>(number));
  while (!stop) {
    try {
      QelCollectorClient client("127.0.0.1", port);
      while (!stop) {
        const int n = 1 + static_cast<int>(rng() % 40);
        std::string burst;
        std::vector<std::int32_t> ids;
        for (int i = 0; i < n; ++i) {
          ids.push_back(next);
          burst += qelRecord(next++, kKindNew, i + 1 == n, "crash");
        }
        {
          std::lock_guard<std::mutex> lock(d.m);
          d.sent.insert(ids.begin(), ids.end());
        }
        client.sendBytes(burst.data(), burst.size());
        client.waitForOk(30);  // the last OK of a burst answers every record of it
        std::lock_guard<std::mutex> lock(d.m);
        d.acked.insert(ids.begin(), ids.end());
      }
    } catch (const QelException&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the indexer is gone
    }
  }
}

std::vector<std::int32_t> dump() {
  std::vector<std::int32_t> ids;
  std::istringstream in(runProgram("qelidx", {"dump", "qelwebs"}, 120).output);
  for (std::int32_t id; in >> id;) ids.push_back(id);
  return ids;
}

// The number of ids the index holds, from its kept counts (cheap to read).
long indexedCount() {
  std::istringstream in(runProgram("qelidx", {"status", "qelwebs"}).output);
  long total = 0;
  for (std::string word; in >> word;) {
    long n = 0;
    if ((word == "primary" || word == "secondary" || word == "scheduled") && in >> n) total += n;
  }
  return total;
}

// Waits until the index holds every id of `acked`. Gives up only when the
// index stops growing for 30 s, so a large backlog on a slow (sanitizer)
// build is not taken for a loss.
bool waitForIndex(const std::set<std::int32_t>& acked) {
  long last = -1;
  auto progress = qeltest::Clock::now();
  while (qeltest::Clock::now() - progress < std::chrono::seconds(30)) {
    const long count = indexedCount();
    if (count != last) {
      last = count;
      progress = qeltest::Clock::now();
    }
    if (count >= static_cast<long>(acked.size())) {
      std::vector<std::int32_t> ids = dump();
      std::set<std::int32_t> indexed(ids.begin(), ids.end());
      if (std::includes(indexed.begin(), indexed.end(), acked.begin(), acked.end())) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

}  // namespace

TEST(CrashRecoveryTest, KilledIndexerLosesNoAcknowledgedId) {
  const unsigned seed = std::random_device{}();
  std::printf("crash recovery seed %u\n", seed);
  std::mt19937 rng(seed);
  for (const char* mode : {"fsync", "write"}) {
    SCOPED_TRACE(std::string("journal = ") + mode + ", seed " + std::to_string(seed));
    qeltest::TempHome home(qeltest::Keys{{"journal", mode}, {"schedulerBatchSize", "50000"}});
    ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs", "--engine", "ids"}).status, 0);
    auto indexer = qeltest::startIndexer(home);
    ASSERT_TRUE(indexer);
    Delivered d;
    std::atomic<bool> stop{false};
    std::vector<std::thread> collectors;
    for (int c = 1; c <= 4; ++c) {
      collectors.emplace_back([&, c] { collect(c, home.port(), stop, d); });
    }
    // Before, during and after the scheduler's first cycles (from 10 s on).
    const auto killAt = std::chrono::milliseconds(3000 + rng() % 11000);
    std::this_thread::sleep_for(killAt);
    indexer->signal(SIGKILL);
    EXPECT_EQ(indexer->waitExit(10), -1);  // ended by the signal
    indexer.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto& t : collectors) t.join();

    // The restart takes the journal up in large batches: what is tested here
    // is that nothing is lost, not how the scheduler paces a backlog.
    home.writeIni({{"journal", mode}, {"schedulerBatchSize", "1000000"}});
    auto again = qeltest::startIndexer(home);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->waitForLine("document ids were taken up from the journal", 10));
    EXPECT_TRUE(waitForIndex(d.acked)) << "killed after " << killAt.count() << " ms";
    again->signal(SIGINT);
    EXPECT_EQ(again->waitExit(60), 0);

    std::vector<std::int32_t> ids = dump();
    std::set<std::int32_t> indexed(ids.begin(), ids.end());
    EXPECT_EQ(indexed.size(), ids.size()) << "an id is in the index twice";
    long missing = 0, madeUp = 0;
    for (std::int32_t id : d.acked) missing += indexed.count(id) == 0;
    for (std::int32_t id : indexed) madeUp += d.sent.count(id) == 0;
    EXPECT_EQ(missing, 0) << "acknowledged ids lost, killed after " << killAt.count() << " ms";
    EXPECT_EQ(madeUp, 0);
    EXPECT_GT(d.acked.size(), 0u);
    std::printf("journal = %s: killed after %ld ms, %zu ids sent, %zu acknowledged, %zu indexed\n",
                mode, static_cast<long>(killAt.count()), d.sent.size(), d.acked.size(),
                indexed.size());
  }
}

// A damaged frame in the middle of the journal stops the start with a line
// that says where and what a repair keeps; the repair keeps it, and the
// next start takes up every intact record.
TEST(CrashRecoveryTest, DamagedJournalStopsTheStartUntilRepaired) {
  qeltest::TempHome home;
  ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs", "--engine", "ids"}).status, 0);
  ASSERT_EQ(runProgram("qelidx", {"hold", "qelwebs"}).status, 0);
  {
    auto indexer = qeltest::startIndexer(home);
    ASSERT_TRUE(indexer);
    // One record, one OK, one frame at a time.
    ASSERT_EQ(runProgram("qelcollect", {"--port", std::to_string(home.port()), "--ack", "new", "1",
                                        "new", "2", "new", "3", "new", "4", "new", "5"})
                  .status,
              0);
    indexer->signal(SIGINT);
    EXPECT_EQ(indexer->waitExit(60), 0);
    EXPECT_EQ(indexer->countLines("5 document ids wait in the journal for the next run."), 1);
  }
  const std::string segment = home.path() + "/journal/qelwebs/00000000000000000000.log";
  {
    std::fstream f(segment, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(17);  // inside the first frame's id
    f.put('\x7f');
  }
  qeltest::RunResult refused = runProgram("qelindexer", {});
  EXPECT_EQ(refused.status, 2010 & 0xFF);
  EXPECT_NE(refused.output.find("Indexer error 2010: the journal segment " + segment +
                                " is damaged at offset 0 (a frame fails its checksum): 4 intact "
                                "records follow it; \"qelidx journal-repair qelwebs\""),
            std::string::npos)
      << refused.output;
  qeltest::RunResult shown = runProgram("qelidx", {"journal", "qelwebs"});
  EXPECT_EQ(shown.status, 3);
  EXPECT_NE(shown.output.find("DAMAGED at offset 0"), std::string::npos) << shown.output;
  qeltest::RunResult repaired = runProgram("qelidx", {"journal-repair", "qelwebs"});
  EXPECT_EQ(repaired.status, 0) << repaired.output;
  EXPECT_NE(repaired.output.find("kept 4 records"), std::string::npos) << repaired.output;
  EXPECT_EQ(runProgram("qelidx", {"journal", "qelwebs"}).status, 0);

  ASSERT_EQ(runProgram("qelidx", {"release", "qelwebs"}).status, 0);
  auto again = qeltest::startIndexer(home);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->waitForLine("4 document ids were taken up from the journal", 10));
  EXPECT_TRUE(qeltest::waitUntil([] { return dump().size() == 4; }, 30));
  again->signal(SIGINT);
  EXPECT_EQ(again->waitExit(60), 0);
  EXPECT_EQ(dump(), (std::vector<std::int32_t>{2, 3, 4, 5}));
}
