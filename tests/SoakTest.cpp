// SPDX-License-Identifier: GPL-2.0-or-later
// Soak and fault run of the real indexer: 50 collectors for about a minute
// with acknowledged and unacknowledged records, connections cut in the
// middle of a record or reset, about 1 % refused records, the index held
// and released twice, and the indexer killed (SIGKILL) and started again
// twice; then Ctrl+C, and a last run that hands the rest to the index.
// Nothing acknowledged may be lost, nothing may be indexed twice or made up,
// and the console shows only the system's own lines.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "collector/QelCollectorClient.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelOsProcess.h"
#include "tests/TestSupport.h"

using qeltest::Child;
using qeltest::runProgram;

namespace {

// What one collector sent and what was acknowledged.
struct Sent {
  std::vector<std::int32_t> valid;  // every id of a whole, well-formed record
  std::vector<std::int32_t> acked;
};

void collector(int number, const std::atomic<int>& port, qeltest::Clock::time_point until,
               Sent& sent, std::atomic<long>& refusedSent) {
  std::mt19937 rng(static_cast<unsigned>(number) * 7919u + 1);
  std::int32_t nextId = number * 10000000 + 1;
  while (qeltest::Clock::now() < until) {
    std::unique_ptr<QelCollectorClient> client;
    try {
      client = std::make_unique<QelCollectorClient>("127.0.0.1", port.load());
    } catch (const QelException&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    try {
      const int records = 20 + static_cast<int>(rng() % 480);
      std::string burst;
      for (int r = 0; r < records && qeltest::Clock::now() < until; ++r) {
        if (rng() % 100 == 0) {
          std::string bad = "soak" + std::to_string(rng()) + " x" + std::to_string(nextId) + " 3 1";
          bad.resize(32, ' ');
          burst += bad;
          ++refusedSent;
          continue;
        }
        const bool ack = rng() % 50 == 0;
        const std::int32_t id = nextId++;
        burst += qelRecord(id, rng() % 2 ? kKindNew : kKindChanged, ack, "soak");
        sent.valid.push_back(id);
        if (ack) {
          client->sendBytes(burst.data(), burst.size());
          burst.clear();
          client->waitForOk(30);
          sent.acked.push_back(id);
        }
      }
      client->sendBytes(burst.data(), burst.size());
      switch (rng() % 4) {
        case 0: {  // cut in the middle of a record
          std::string part = qelRecord(nextId++, kKindNew, true, "soak").substr(0, 1 + rng() % 30);
          client->sendBytes(part.data(), part.size());
          break;
        }
        case 1:
          client->socket().abortiveClose();
          break;
        default:
          break;  // orderly close
      }
    } catch (const QelException&) {
      // The indexer was killed under this connection: what was not
      // acknowledged may be lost, and the collector connects again.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 200));
  }
}

}  // namespace

TEST(SoakTest, FiftyCollectorsWithFaultsLoseNothingAcknowledged) {
  const char* env = std::getenv("QEL_SOAK_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  qeltest::TempHome home(
      qeltest::Keys{{"schedulerBatchSize", "200000"}, {"reportAlarmCount", "2"}});
  ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs", "--engine", "ids"}).status, 0);
  std::unique_ptr<Child> indexer = qeltest::startIndexer(home);
  ASSERT_TRUE(indexer);
  std::atomic<int> port{home.port()};
  std::vector<std::string> lines;  // of every run
  auto keepLines = [&] {
    for (const std::string& l : indexer->lines()) lines.push_back(l);
  };
  ASSERT_EQ(runProgram("qelcollect", {"--port", std::to_string(home.port()), "--ack", "new", "-1"})
                .status,
            0);

  const auto start = qeltest::Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<Sent> sent(50);
  std::atomic<long> refusedSent{0};
  std::vector<std::thread> collectors;
  for (int c = 0; c < 50; ++c) {
    collectors.emplace_back([&, c] { collector(c + 1, port, until, sent[c], refusedSent); });
  }
  // The administrator holds the index twice for a while, and the indexer is
  // killed twice and started again at once.
  const std::vector<std::pair<double, const char*>> events = {{0.2, "hold"},    {0.35, "release"},
                                                              {0.45, "kill"},   {0.55, "hold"},
                                                              {0.7, "release"}, {0.85, "kill"}};
  int kills = 0;
  for (const auto& [at, what] : events) {
    std::this_thread::sleep_until(
        start + std::chrono::milliseconds(static_cast<long>(at * seconds * 1000)));
    if (std::string(what) == "kill") {
      indexer->signal(SIGKILL);
      EXPECT_EQ(indexer->waitExit(10), -1);
      keepLines();
      indexer = qeltest::startIndexer(home);
      ASSERT_TRUE(indexer);
      port = home.port();
      ++kills;
    } else {
      ASSERT_EQ(runProgram("qelidx", {what, "qelwebs"}).status, 0);
    }
  }
  for (auto& t : collectors) t.join();
  const long rss = osProcessStatusField(indexer->pid(), "VmRSS:");

  indexer->signal(SIGINT);
  EXPECT_EQ(indexer->waitExit(60), 0);
  keepLines();
  long waiting = 0;
  const std::regex left("^(\\d+) document ids wait in the journal for the next run\\.$");
  for (const std::string& l : indexer->lines()) {
    std::smatch m;
    if (std::regex_match(l, m, left)) waiting = std::stol(m[1]);
  }

  std::set<std::int32_t> valid = {-1}, acked = {-1};
  for (const Sent& s : sent) {
    valid.insert(s.valid.begin(), s.valid.end());
    acked.insert(s.acked.begin(), s.acked.end());
  }
  auto dumped = [] {
    std::vector<std::int32_t> ids;
    qeltest::RunResult run = runProgram("qelidx", {"dump", "qelwebs"}, 300);
    EXPECT_EQ(run.status, 0) << "the dump did not end";
    std::istringstream dump(run.output);
    for (std::int32_t id; dump >> id;) ids.push_back(id);
    return ids;
  };
  // A last run hands what waits in the journal to the index.
  if (waiting > 0) {
    indexer = qeltest::startIndexer(home);
    ASSERT_TRUE(indexer);
    EXPECT_TRUE(indexer->waitForLine(std::to_string(waiting) + " document ids were taken up", 20));
    // A row with nothing queued and the index available: all is handed on.
    EXPECT_TRUE(indexer->waitForLine("        0  Y", 120)) << "the journal did not drain";
    indexer->signal(SIGINT);
    EXPECT_EQ(indexer->waitExit(60), 0);
    keepLines();
  }
  std::vector<std::int32_t> ids = dumped();
  std::set<std::int32_t> indexed(ids.begin(), ids.end());
  EXPECT_EQ(indexed.size(), ids.size()) << "an id is in the index twice";
  for (std::int32_t id : indexed) ASSERT_TRUE(valid.count(id)) << id << " was never sent whole";

  const std::regex header1("^ +-+ Collector -+  - Text Search Engine Index -$");
  const std::regex header2(
      "^    time +new +newrate +changed +queued +A +primary secondry scheduld$");
  const std::regex row(
      "^\\d\\d:\\d\\d:\\d\\d +\\d+ +-?\\d+\\.\\d{3} +\\d+ +\\d+  [YN] +\\d+ +\\d+ +\\d+(\a\a\a)?$");
  const std::regex refused(
      "^Record from collector 127\\.0\\.0\\.1:\\d+ refused, it does not parse: \".*\" \\(\\d+ "
      "refused from all collectors since the last such line\\)\\.$");
  const std::regex retry("^TextSearch error 1023: index qelwebs is held by an administrator$");
  const std::regex takenUp(
      "^\\d+ document ids were taken up from the journal .*/journal/qelwebs in \\d+\\.\\d{3} "
      "s\\.$");
  const std::regex torn("^The journal segment .* ended in a frame that a write cut short .*$");
  const std::regex refusedTotal("^\\d+ records were refused in this run: they did not parse\\.$");
  const std::regex serving(
      "^qelindexer [0-9.]+ serves webspace qelwebs on TCP port \\d+ of 127\\.0\\.0\\.1; .*$");
  int refusedLines = 0;
  if (std::getenv("QEL_SOAK_VERBOSE")) {
    for (const std::string& l : lines) std::printf("indexer: %s\n", l.c_str());
  }
  for (const std::string& l : lines) {
    if (std::regex_match(l, refused)) {
      ++refusedLines;
    } else if (!std::regex_match(l, header1) && !std::regex_match(l, header2) &&
               !std::regex_match(l, row) && !std::regex_match(l, retry) &&
               !std::regex_match(l, left) && !std::regex_match(l, takenUp) &&
               !std::regex_match(l, torn) && !std::regex_match(l, serving) &&
               !std::regex_match(l, refusedTotal) &&
               l != "Stop requested: the indexer finishes its current cycle and ends.") {
      ADD_FAILURE() << "unexpected console line: " << l;
    }
  }
  long lost = 0;
  for (std::int32_t id : acked) lost += indexed.count(id) == 0;
  EXPECT_EQ(lost, 0) << "acknowledged ids are not in the index";
  EXPECT_GT(refusedLines, 0);
  EXPECT_LE(refusedLines, refusedSent.load());

  std::printf(
      "soak: %zu ids sent whole, %zu acknowledged, %zu indexed, %d kills, %ld waited in the "
      "journal at the end, %ld refused (%d lines), resident %ld KiB at the end\n",
      valid.size(), acked.size(), indexed.size(), kills, waiting, refusedSent.load(), refusedLines,
      rss);
  // Ids wait at about 4 bytes each, and as long in the journal's memory
  // until they are written; 256 MiB leaves room for the backlog of a held
  // index and the collectors' connections. ThreadSanitizer's shadow memory
  // multiplies what the process touches.
#if defined(__SANITIZE_THREAD__)
  EXPECT_LT(rss, 1024 * 1024);
#else
  EXPECT_LT(rss, 256 * 1024);
#endif
}
