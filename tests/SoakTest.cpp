// Soak and fault run of the real indexer: 50 collectors for about a minute
// with acknowledged and unacknowledged records, connections cut in the
// middle of a record or reset, about 1 % refused records, and the index held
// and released twice; then Ctrl+C. Nothing acknowledged may be lost, nothing
// may be indexed twice or made up, and the console shows only the system's
// own lines.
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

#include "kernel/lang/QelException.h"
#include "kernel/os/QelOsProcess.h"
#include "tests/TestSupport.h"
#include "tools/QelCollectorClient.h"

using qeltest::Child;
using qeltest::runProgram;

namespace {

// What one collector sent and what was acknowledged.
struct Sent {
  std::vector<std::int32_t> valid;  // every id of a whole, well-formed record
  std::vector<std::int32_t> acked;
};

void collector(int number, int port, qeltest::Clock::time_point until, Sent& sent,
               std::atomic<long>& refusedSent) {
  std::mt19937 rng(static_cast<unsigned>(number) * 7919u + 1);
  std::int32_t nextId = number * 10000000 + 1;
  while (qeltest::Clock::now() < until) {
    std::unique_ptr<QelCollectorClient> client;
    try {
      client = std::make_unique<QelCollectorClient>("127.0.0.1", port);
    } catch (const QelException&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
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
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 200));
  }
}

}  // namespace

TEST(SoakTest, FiftyCollectorsWithFaultsLoseNothingAcknowledged) {
  const char* env = std::getenv("QEL_SOAK_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  qeltest::TempHome home({{"schedulerBatchSize", "200000"}, {"reportAlarmCount", "2"}});
  ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs"}).status, 0);
  auto started = qeltest::startIndexer(home);
  ASSERT_TRUE(started);
  Child& indexer = *started;
  ASSERT_EQ(runProgram("qelcollect", {"--port", std::to_string(home.port()), "--ack", "new", "-1"})
                .status,
            0);

  const auto start = qeltest::Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<Sent> sent(50);
  std::atomic<long> refusedSent{0};
  std::vector<std::thread> collectors;
  for (int c = 0; c < 50; ++c) {
    collectors.emplace_back([&, c] {
      try {
        collector(c + 1, home.port(), until, sent[c], refusedSent);
      } catch (const QelException& e) {
        ADD_FAILURE() << "collector " << c + 1 << ": " << e.report().c_str();
      }
    });
  }
  // The administrator holds the index twice for a while.
  for (double at : {0.2, 0.35, 0.55, 0.7}) {
    std::this_thread::sleep_until(
        start + std::chrono::milliseconds(static_cast<long>(at * seconds * 1000)));
    ASSERT_EQ(
        runProgram("qelidx", {at == 0.2 || at == 0.55 ? "hold" : "release", "qelwebs"}).status, 0);
  }
  for (auto& t : collectors) t.join();
  const long rss = osProcessStatusField(indexer.pid(), "VmRSS:");

  indexer.signal(SIGINT);
  EXPECT_EQ(indexer.waitExit(60), 0);

  std::set<std::int32_t> valid = {-1}, acked = {-1};
  for (const Sent& s : sent) {
    valid.insert(s.valid.begin(), s.valid.end());
    acked.insert(s.acked.begin(), s.acked.end());
  }
  std::vector<std::int32_t> dumped;
  qeltest::RunResult dumpRun = runProgram("qelidx", {"dump", "qelwebs"}, 300);
  ASSERT_EQ(dumpRun.status, 0) << "the dump did not end";
  std::istringstream dump(dumpRun.output);
  for (std::int32_t id; dump >> id;) dumped.push_back(id);
  std::set<std::int32_t> indexed(dumped.begin(), dumped.end());
  EXPECT_EQ(indexed.size(), dumped.size()) << "an id is in the index twice";
  for (std::int32_t id : indexed) ASSERT_TRUE(valid.count(id)) << id << " was never sent whole";

  long notHanded = 0;
  const std::regex header1("^ +-+ Collector -+  - Text Search Engine Index -$");
  const std::regex header2(
      "^    time +new +newrate +changed +queued +A +primary secondry scheduld$");
  const std::regex row(
      "^\\d\\d:\\d\\d:\\d\\d +\\d+ +-?\\d+\\.\\d{3} +\\d+ +\\d+  [YN] +\\d+ +\\d+ +\\d+(\a\a\a)?$");
  const std::regex refused(
      "^Record from collector 127\\.0\\.0\\.1:\\d+ refused, it does not parse: \".*\" \\(\\d+ "
      "refused on this connection so far\\)\\.$");
  const std::regex retry("^TextSearch error 1023: index qelwebs is held by an administrator$");
  const std::regex left(
      "^(\\d+) document ids were taken from collectors but never handed to the index\\.$");
  int refusedLines = 0;
  if (std::getenv("QEL_SOAK_VERBOSE")) {
    for (const std::string& l : indexer.lines()) std::printf("indexer: %s\n", l.c_str());
  }
  for (const std::string& l : indexer.lines()) {
    std::smatch m;
    if (std::regex_match(l, m, left)) {
      notHanded = std::stol(m[1]);
    } else if (std::regex_match(l, refused)) {
      ++refusedLines;
    } else if (!std::regex_match(l, header1) && !std::regex_match(l, header2) &&
               !std::regex_match(l, row) && !std::regex_match(l, retry) &&
               l != "Stop requested: the indexer finishes its current cycle and ends.") {
      ADD_FAILURE() << "unexpected console line: " << l;
    }
  }
  long lost = 0;
  for (std::int32_t id : acked) lost += indexed.count(id) == 0;
  EXPECT_LE(lost, notHanded) << "acknowledged ids neither indexed nor counted as waiting";
  EXPECT_GT(refusedLines, 0);
  EXPECT_LE(refusedLines, refusedSent.load());

  std::printf(
      "soak: %zu ids sent whole, %zu acknowledged, %zu indexed, %ld left waiting, "
      "%ld refused (%d lines), resident %ld KiB at the end\n",
      valid.size(), acked.size(), indexed.size(), notHanded, refusedSent.load(), refusedLines, rss);
  // Ids wait at about 4 bytes each; 256 MiB leaves room for the backlog of
  // a held index and the collectors' connections. ThreadSanitizer's shadow
  // memory multiplies what the process touches.
#if defined(__SANITIZE_THREAD__)
  EXPECT_LT(rss, 1024 * 1024);
#else
  EXPECT_LT(rss, 256 * 1024);
#endif
}
