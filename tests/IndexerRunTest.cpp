// SPDX-License-Identifier: GPL-2.0-or-later
// Whole runs of the indexer with a real index in a temporary home: intake,
// batches into the index, the table, the stops and their last lines.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "kernel/os/QelSocket.h"
#include "tests/TestSupport.h"

using qeltest::Child;
using qeltest::runProgram;
using qeltest::TempHome;

namespace {

class IndexerRunTest : public ::testing::Test {
 protected:
  void createIndex(const std::string& service = "QELLSSHT") {
    ASSERT_EQ(
        runProgram("qelidx", {"create", "qelwebs", "--service", service, "--engine", "ids"}).status,
        0);
  }
  // Sends with qelcollect to the listening indexer, in one run: a run that
  // failed half-way and was repeated would send some records twice.
  void collect(const std::vector<std::string>& args) { collect(home, args); }
  void collect(TempHome& where, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--port", std::to_string(where.port())};
    all.insert(all.end(), args.begin(), args.end());
    qeltest::RunResult r = runProgram("qelcollect", all, 60);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::vector<std::int32_t> dump() {
    std::vector<std::int32_t> ids;
    std::istringstream in(runProgram("qelidx", {"dump", "qelwebs"}).output);
    for (std::int32_t id; in >> id;) ids.push_back(id);
    return ids;
  }
  static std::string lastRow(Child& c) {
    std::string row;
    for (const auto& l : c.lines()) {
      if (l.size() >= 74 && l[2] == ':') row = l;
    }
    return row;
  }

  TempHome home;
};

}  // namespace

TEST_F(IndexerRunTest, AcknowledgedIdsReachTheIndexAndInterruptEndsInOrder) {
  createIndex();
  auto started = qeltest::startIndexer(home);
  ASSERT_TRUE(started);
  Child& indexer = *started;
  collect({"--generate", "10000", "--connections", "2", "--ack-every", "1", "--first-id", "-500"});
  ASSERT_TRUE(qeltest::waitUntil([&] { return dump().size() == 10000; }, 40));
  std::vector<std::int32_t> ids = dump();
  std::set<std::int32_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), 10000u);
  EXPECT_EQ(*unique.begin(), -500);
  EXPECT_EQ(*unique.rbegin(), 9499);
  ASSERT_TRUE(qeltest::waitUntil([&] { return lastRow(indexer).find("    10000") == 8; }, 10))
      << lastRow(indexer);

  indexer.signal(SIGINT);
  ASSERT_TRUE(indexer.waitForLine("Stop requested", 5));
  indexer.signal(SIGINT);  // a second Ctrl+C does not end the process at once
  ASSERT_TRUE(indexer.waitForLine("Stop requested", 5));
  EXPECT_TRUE(indexer.running());
  EXPECT_EQ(indexer.waitExit(60), 0);  // the stop latency is measured by the benchmark
  // In order: the two stop lines, then at most the row that was being made,
  // and nothing after it.
  std::vector<std::string> lines = indexer.lines();
  auto firstStop = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Stop requested: the indexer finishes its current cycle", 0) == 0;
  });
  ASSERT_NE(firstStop, lines.end());
  EXPECT_EQ(std::count(firstStop, lines.end(), *firstStop), 2);
  EXPECT_LE(std::count_if(firstStop, lines.end(),
                          [](const std::string& l) { return l.size() >= 74 && l[2] == ':'; }),
            1);
  EXPECT_EQ(indexer.countLines("never handed to the index"), 0);
}

// A held index takes nothing; what waits at the stop is counted, and with a
// journal it reaches the index in the next run (without one it is lost).
TEST_F(IndexerRunTest, HeldIndexTakesNothingUntilReleasedAndWaitingIdsAreCountedAtTheEnd) {
  struct Case {
    const char* journal;
    const char* lastLine;
    std::size_t indexedAfterRestart;
  };
  const Case cases[] = {
      {"fsync", "2 document ids wait in the journal for the next run.", 5},
      {"off", "2 document ids were taken from collectors but never handed to the index.", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    TempHome fresh(qeltest::Keys{{"journal", c.journal}});
    createIndex();
    ASSERT_EQ(runProgram("qelidx", {"hold", "qelwebs"}).status, 0);
    {
      auto started = qeltest::startIndexer(fresh);
      ASSERT_TRUE(started);
      Child& indexer = *started;
      collect(fresh, {"--ack", "new", "1", "changed", "2", "new", "3"});
      ASSERT_TRUE(indexer.waitForLine("  N  ", 20));
      ASSERT_TRUE(indexer.waitForLine("        3  N        0        0        0", 20));
      EXPECT_TRUE(dump().empty());

      ASSERT_EQ(runProgram("qelidx", {"release", "qelwebs"}).status, 0);
      ASSERT_TRUE(qeltest::waitUntil([&] { return dump().size() == 3; }, 20));
      ASSERT_EQ(runProgram("qelidx", {"hold", "qelwebs"}).status, 0);
      collect(fresh, {"--ack", "new", "4", "new", "5"});
      ASSERT_TRUE(indexer.waitForLine("        2  N", 20));

      indexer.signal(SIGTERM);  // the service stop works like Ctrl+C
      EXPECT_EQ(indexer.waitExit(60), 0);
      EXPECT_EQ(indexer.countLines("Stop requested"), 1);
      EXPECT_EQ(indexer.countLines(c.lastLine), 1);
      EXPECT_EQ(indexer.lines().back(), c.lastLine);
      EXPECT_EQ(dump().size(), 3u);
    }
    ASSERT_EQ(runProgram("qelidx", {"release", "qelwebs"}).status, 0);
    auto again = qeltest::startIndexer(fresh);
    ASSERT_TRUE(again);
    EXPECT_TRUE(qeltest::waitUntil([&] { return dump().size() == c.indexedAfterRestart; }, 30))
        << dump().size() << " ids indexed";
    again->signal(SIGINT);
    EXPECT_EQ(again->waitExit(60), 0);
    EXPECT_EQ(dump().size(), c.indexedAfterRestart);
  }
}

// An index that is missing, damaged or another service's ends the start
// before the listener listens: no collector is told OK for ids that the
// index would drop.
TEST_F(IndexerRunTest, IndexThatCannotTakeWorkEndsTheStartBeforeTheFirstOk) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int status;
    std::string line;
  };
  const std::string manifest = home.path() + "/index/qelwebs/manifest";
  const Case cases[] = {
      {"missing", [] {}, 1020 & 0xFF,
       "TextSearch error 1020: text-search index qelwebs does not exist (folder " + home.path() +
           "/index/qelwebs)"},
      {"another service", [&] { createIndex("OTHER"); }, 2002 & 0xFF,
       "Indexer error 2002: Text-search index qelwebs belongs to library service OTHER; the "
       "indexer serves library service QELLSSHT only."},
      {"damaged",
       [&] {
         createIndex();
         std::string bytes = QelFile(manifest, QelFile::readOnly).readAll();
         bytes[10] ^= 1;
         QelFile(manifest, QelFile::readWrite).writeAt(bytes.data(), bytes.size(), 0);
       },
       1022 & 0xFF, "TextSearch error 1022: the manifest of index qelwebs is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.path() + "/index");
    c.prepare();
    Child indexer("qelindexer", {});
    EXPECT_EQ(indexer.waitExit(10), c.status);  // at once, not after the workers' start
    EXPECT_EQ(indexer.countLines(c.line), 1)
        << (indexer.lines().empty() ? "" : indexer.lines().back());
    EXPECT_EQ(indexer.countLines("taken up from the journal"), 0);
    bool listened = true;
    try {
      QelSocket::connect("127.0.0.1", home.port());
    } catch (const QelException&) {
      listened = false;
    }
    EXPECT_FALSE(listened);
  }
}
