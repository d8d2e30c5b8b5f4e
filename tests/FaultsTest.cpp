// SPDX-License-Identifier: GPL-2.0-or-later
// Faults operators meet, one row each, on a running indexer: what the
// operator sees (the line, the status), and that every acknowledged id
// reaches the index.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "collector/QelCollectorClient.h"
#include "kernel/lang/QelException.h"
#include "tests/TestSupport.h"

using qeltest::Child;
using qeltest::runProgram;

namespace {

struct Running {
  qeltest::TempHome& home;
  Child& indexer;
  std::set<std::int32_t> acked;
};

struct Case {
  const char* name;
  qeltest::Keys keys;
  Child::Options options;
  std::function<void(qeltest::TempHome&)> setup;  // before the indexer starts
  std::function<void(Running&)> act;
  std::vector<std::string> lines;  // the operator sees each of them
};

std::set<std::int32_t> indexed() {
  std::istringstream in(runProgram("qelidx", {"dump", "qelwebs"}, 120).output);
  std::set<std::int32_t> ids;
  for (std::int32_t id; in >> id;) ids.insert(id);
  return ids;
}

// Sends `ids` on one connection, each asking for its OK; those answered go
// to `acked`.
void sendAcked(int port, const std::vector<std::int32_t>& ids, std::set<std::int32_t>& acked) {
  QelCollectorClient c("127.0.0.1", port);
  for (std::int32_t id : ids) {
    c.send(id, kKindNew, true, 30);
    acked.insert(id);
  }
}

// The metrics port of the row whose index is slower than its collector.
int bufferMetricsPort() {
  static const int port = qeltest::freePort();
  return port;
}

std::string iniSection(const std::string& name, int port) {
  return "[" + name + "]\nindexName = qelwebs\nindexerPort = " + std::to_string(port) +
         "\nreportInterval = 1\nreportRateThreshold = 1\nreportAlarmCount = 0\n"
         "schedulerInterval = 1\nschedulerBatchSize = 100000\nbindAddress = 127.0.0.1\n";
}

}  // namespace

// The rows: each runs as a test of its own, so that they run side by side.
const std::vector<Case>& cases() {
  static const std::vector<Case> rows = {
      {"the descriptor limit is reached by idle collectors",
       {},
       {{}, 128, false},
       nullptr,
       [](Running& r) {
         // 128 descriptors, 64 kept: at most 64 collectors at once.
         std::vector<std::unique_ptr<QelCollectorClient>> idle;
         for (int i = 0; i < 80; ++i) {
           idle.push_back(std::make_unique<QelCollectorClient>("127.0.0.1", r.home.port()));
         }
         ASSERT_TRUE(
             r.indexer.waitForLine("collector connections are open, as many as the "
                                   "descriptor limit of 128 leaves with 64 kept",
                                   10));
         idle.front()->send(1, kKindNew, true);  // an accepted one is served
         r.acked.insert(1);
         idle.erase(idle.begin(), idle.begin() + 30);  // some close: the waiting ones come in
         idle.back()->send(2, kKindNew, true, 30);
         r.acked.insert(2);
       },
       {}},
      {"the console is a pipe nobody reads",
       {},
       {{}, 0, true},
       [](qeltest::TempHome& home) {
         // Twelve thousand warnings at the start fill the pipe and the queue.
         std::string ini = iniSection("qelwebs", home.port());
         for (int i = 0; i < 12000; ++i) ini += "unknownKey" + std::to_string(i) + " = 1\n";
         home.writeFile("qel.ini", ini);
       },
       [](Running& r) {
         // Collectors are still served while nothing reads the console.
         sendAcked(r.home.port(), {10, 11, 12}, r.acked);
       },
       {"console lines were dropped while the console did not take them."}},
      {"a thousand collectors send one bad record each",
       {},
       {},
       nullptr,
       [](Running& r) {
         std::vector<std::thread> collectors;
         for (int c = 0; c < 10; ++c) {
           collectors.emplace_back([&r] {
             for (int i = 0; i < 100; ++i) {
               QelCollectorClient bad("127.0.0.1", r.home.port());
               std::string record = "bad record " + std::to_string(i);
               record.resize(kRecordSize, ' ');
               bad.sendBytes(record.data(), record.size());
             }
           });
         }
         for (auto& t : collectors) t.join();
         sendAcked(r.home.port(), {20}, r.acked);
         // At most one line a second for all of them together.
         EXPECT_LE(r.indexer.countLines("refused, it does not parse"), 30);
       },
       {"1000 records were refused in this run: they did not parse."}},
      {"two webspaces share one index",
       {},
       {},
       [](qeltest::TempHome& home) {
         home.writeFile("qel.ini",
                        iniSection("qelwebs", home.port()) + iniSection("other", home.port() + 1));
       },
       [](Running& r) {
         auto other = std::make_unique<Child>("qelindexer", std::vector<std::string>{"other"});
         ASSERT_TRUE(other->waitForLine("serves webspace other", 20));
         std::thread second([&] {
           std::vector<std::int32_t> ids;
           for (std::int32_t i = 0; i < 300; ++i) ids.push_back(100000 + i);
           sendAcked(r.home.port() + 1, ids, r.acked);
         });
         std::set<std::int32_t> mine;
         std::vector<std::int32_t> ids;
         for (std::int32_t i = 0; i < 300; ++i) ids.push_back(200000 + i);
         sendAcked(r.home.port(), ids, mine);
         second.join();
         r.acked.insert(mine.begin(), mine.end());
         EXPECT_TRUE(qeltest::waitUntil(
             [&] {
               std::set<std::int32_t> in = indexed();
               return std::includes(in.begin(), in.end(), r.acked.begin(), r.acked.end());
             },
             40));
         other->signal(SIGINT);
         EXPECT_EQ(other->waitExit(60), 0);
       },
       {}},
      {"a collector never reads its OKs",
       {},
       {},
       nullptr,
       [](Running& r) {
         auto deaf = std::make_unique<QelCollectorClient>("127.0.0.1", r.home.port());
         std::string asks;
         for (int i = 0; i < 4096; ++i) asks += qelRecord(300000 + i, kKindNew, true);
         for (int round = 0; round < 100; ++round) deaf->sendBytes(asks.data(), asks.size());
         sendAcked(r.home.port(), {30}, r.acked);
         EXPECT_TRUE(qeltest::waitUntil([] { return indexed().count(30) > 0; }, 40));
         r.indexer.signal(SIGINT);  // with the deaf collector still connected
         EXPECT_EQ(r.indexer.waitExit(40), 0);
       },
       {}},
      {"the index takes ids more slowly than the collectors send",
       {{"bufferLimit", "1000"}, {"metricsPort", std::to_string(bufferMetricsPort())}},
       {},
       [](qeltest::TempHome&) {
         // A held index takes nothing: what arrives stays in memory.
         ASSERT_EQ(runProgram("qelidx", {"hold", "qelwebs"}).status, 0);
       },
       [](Running& r) {
         auto paused = [] {
           std::map<std::string, double> s =
               qeltest::metricSamples(qeltest::httpGet(bufferMetricsPort(), "/metrics"));
           return s["qelindexer_intake_paused{reason=\"buffer_limit\"}"];
         };
         EXPECT_EQ(paused(), 0);
         // 1500 records at once, every hundredth asking for its OK: once 1000
         // wait, the connection stops reading and the rest stay in the socket.
         QelCollectorClient c("127.0.0.1", r.home.port());
         std::string records;
         for (std::int32_t i = 0; i < 1500; ++i)
           records += qelRecord(400000 + i, kKindNew, i % 100 == 99);
         c.sendBytes(records.data(), records.size());
         ASSERT_TRUE(
             r.indexer.waitForLine("connections stop reading until fewer than 900 wait", 30));
         std::map<std::string, double> s =
             qeltest::metricSamples(qeltest::httpGet(bufferMetricsPort(), "/metrics"));
         EXPECT_EQ(s["qelindexer_intake_paused{reason=\"buffer_limit\"}"], 1);
         EXPECT_EQ(s["qelindexer_intake_paused{reason=\"journal\"}"], 0);
         EXPECT_EQ(s["qelindexer_buffer_limit_pauses_total"], 1);
         EXPECT_GE(s["qelindexer_queued_ids"], 1000);
         EXPECT_LT(s["qelindexer_queued_ids"], 1500);
         ASSERT_EQ(runProgram("qelidx", {"release", "qelwebs"}).status, 0);
         ASSERT_TRUE(r.indexer.waitForLine("The collector connections read again", 30));
         // Every OK comes, the last one's for the last record: all of them
         // were taken, and each reaches the index.
         for (int i = 0; i < 15; ++i) c.waitForOk(30);
         for (std::int32_t i = 0; i < 1500; ++i) r.acked.insert(400000 + i);
         EXPECT_TRUE(qeltest::waitUntil([&] { return paused() == 0; }, 30));
       },
       {"connections stop reading until fewer than 900 wait",
        "The collector connections read again"}},
  };
  return rows;
}

class FaultsTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultsTest, WhatTheOperatorSeesAndNothingAcknowledgedIsLost) {
  const Case& c = cases()[GetParam()];
  {
    SCOPED_TRACE(c.name);
    qeltest::TempHome home(c.keys);
    ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs", "--engine", "ids"}).status, 0);
    if (c.setup) c.setup(home);
    auto indexer = qeltest::startIndexer(home, {}, c.options);
    ASSERT_TRUE(indexer);
    Running r{home, *indexer, {}};
    c.act(r);
    if (indexer->running()) {
      EXPECT_TRUE(qeltest::waitUntil(
          [&] {
            std::set<std::int32_t> in = indexed();
            return std::includes(in.begin(), in.end(), r.acked.begin(), r.acked.end());
          },
          40));
      indexer->signal(SIGINT);
      indexer->readNow();
      EXPECT_EQ(indexer->waitExit(60), 0);
    }
    for (const std::string& line : c.lines) EXPECT_EQ(indexer->countLines(line), 1) << line;
    EXPECT_EQ(indexer->countLines("worker threads still run"), 0);
    std::set<std::int32_t> in = indexed();
    for (std::int32_t id : r.acked) EXPECT_TRUE(in.count(id)) << id << " was acknowledged";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultsTest, ::testing::Range<std::size_t>(0, 6));
