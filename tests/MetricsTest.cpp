// SPDX-License-Identifier: GPL-2.0-or-later
// The metrics endpoint of a running indexer: Prometheus's own checker takes
// the text, and the figures agree with the statistics table's.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

#include "collector/QelCollectorClient.h"
#include "tests/TestSupport.h"

using qeltest::runProgram;

namespace {

// Runs promtool check metrics on `text`; its status and what it said.
qeltest::RunResult promtool(const qeltest::TempHome& home, const std::string& text) {
  // The scrape goes to a file that promtool reads on stdin. "2>&1" merges its errors into the
  // captured output, and WEXITSTATUS of pclose gives promtool's own exit status.
  const std::string file = home.path() + "/scrape.txt";
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  qeltest::RunResult r;
  std::FILE* p = ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  r.status = WEXITSTATUS(::pclose(p));
  return r;
}

// The columns of the table's last row.
struct Row {
  // A value of -1 marks a column that was not read. lastRow returns these when no row is found, so
  // the wait's conditions stay false.
  double fresh = -1, rate = 0, changed = -1, queued = -1, primary = -1, secondary = -1,
         scheduled = -1;
  std::string available;
};
Row lastRow(qeltest::Child& indexer) {
  std::string line;
  for (const std::string& l : indexer.lines()) {
    // Lines of at least 74 characters with ':' as their third character count as table rows; the
    // last one wins.
    if (l.size() >= 74 && l[2] == ':') line = l;
  }
  Row r;
  if (line.empty()) return r;
  // The first 8 characters are skipped and the rest is read by whitespace in column order.
  // `available` stays text, compared with "Y".
  std::istringstream columns(line.substr(8));
  columns >> r.fresh >> r.rate >> r.changed >> r.queued >> r.available >> r.primary >>
      r.secondary >> r.scheduled;
  return r;
}

}  // namespace

TEST(MetricsTest, ScrapePassesPromtoolAndAgreesWithTheTable) {
  const int metricsPort = qeltest::freePort();
  qeltest::TempHome home(qeltest::Keys{{"metricsPort", std::to_string(metricsPort)}});
  ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs", "--engine", "ids"}).status, 0);
  auto indexer = qeltest::startIndexer(home);
  ASSERT_TRUE(indexer);
  // The indexer announces its metrics port within 5 seconds, by default on every IPv4 address.
  EXPECT_TRUE(indexer->waitForLine("; metrics on TCP port " + std::to_string(metricsPort) +
                                       " of every IPv4 address (0.0.0.0) at /metrics.",
                                   5));
  // qelcollect sends ids 1 and 3 as new and 2 as changed, each acknowledged.
  ASSERT_EQ(runProgram("qelcollect", {"--ack", "new", "1", "changed", "2", "new", "3"}).status, 0);
  {
    QelCollectorClient client("127.0.0.1", home.port());
    std::string bad = "not a record at all";
    bad.resize(kRecordSize, ' ');
    // A record of the right size that does not parse is refused, and the connection goes on. Id 4
    // is then sent as new with an acknowledgement.
    client.sendBytes(bad.data(), bad.size());  // refused
    client.send(4, kKindNew, true);
  }
  // Once everything went to the index, a row and a scrape tell the same.
  ASSERT_TRUE(qeltest::waitUntil(
      [&] {
        Row r = lastRow(*indexer);
        return r.fresh == 3 && r.queued == 0 && r.primary + r.secondary == 4 && r.scheduled == 0;
      },
      30));
  const std::string text = qeltest::httpGet(metricsPort, "/metrics");
  ASSERT_FALSE(text.empty());
  qeltest::RunResult check = promtool(home, text);
  EXPECT_EQ(check.status, 0) << check.output << text;
  std::map<std::string, double> s = qeltest::metricSamples(text);
  EXPECT_EQ(s["qelindexer_documents_total{kind=\"new\"}"], 3);
  EXPECT_EQ(s["qelindexer_documents_total{kind=\"changed\"}"], 1);
  EXPECT_EQ(s["qelindexer_documents_total{kind=\"other\"}"], 0);
  EXPECT_EQ(s["qelindexer_queued_ids"], 0);
  EXPECT_EQ(s["qelindexer_oldest_queued_age_seconds"], 0);
  EXPECT_EQ(s["qelindexer_acks_total"], 4);
  EXPECT_EQ(s["qelindexer_records_refused_total"], 1);
  // Two connections were accepted: qelcollect's and this client's.
  EXPECT_EQ(s["qelindexer_connections_accepted_total"], 2);
  // count() checks that the series is exported even when its value is 0.
  EXPECT_EQ(s.count("qelindexer_connections_refused_total{reason=\"address\"}"), 1u);
  EXPECT_EQ(s["qelindexer_connections_refused_total{reason=\"address\"}"], 0);
  EXPECT_EQ(s["qelindexer_connections_refused_total{reason=\"per_address_limit\"}"], 0);
  EXPECT_EQ(s["qelindexer_index_available"], 1);
  EXPECT_EQ(s.count("qelindexer_intake_paused{reason=\"buffer_limit\"}"), 1u);
  EXPECT_EQ(s["qelindexer_intake_paused{reason=\"buffer_limit\"}"], 0);
  EXPECT_EQ(s["qelindexer_intake_paused{reason=\"journal\"}"], 0);
  EXPECT_EQ(s.count("qelindexer_buffer_limit_pauses_total"), 1u);
  EXPECT_EQ(s["qelindexer_buffer_limit_pauses_total"], 0);
  EXPECT_EQ(s["qelindexer_index_documents{part=\"primary\"}"] +
                s["qelindexer_index_documents{part=\"secondary\"}"],
            4);
  EXPECT_GE(s["qelindexer_scheduler_batch_ids_count"], 1);
  EXPECT_GE(s["qelindexer_index_call_seconds_count{call=\"update\"}"], 1);
  EXPECT_GE(s["qelindexer_journal_sync_seconds_count"], 1);
  EXPECT_GT(s["qelindexer_journal_bytes"], 0);
  EXPECT_EQ(s["qelindexer_build_info{version=\"1.1.0\"}"], 1);
  // The table's last row says the same.
  Row row = lastRow(*indexer);
  EXPECT_EQ(row.fresh, s["qelindexer_documents_total{kind=\"new\"}"]);
  EXPECT_EQ(row.changed, s["qelindexer_documents_total{kind=\"changed\"}"]);
  EXPECT_EQ(row.queued, s["qelindexer_queued_ids"]);
  EXPECT_EQ(row.available == "Y" ? 1 : 0, s["qelindexer_index_available"]);
  EXPECT_EQ(row.primary, s["qelindexer_index_documents{part=\"primary\"}"]);
  EXPECT_EQ(row.secondary, s["qelindexer_index_documents{part=\"secondary\"}"]);
  EXPECT_EQ(row.scheduled, s["qelindexer_index_documents{part=\"scheduled\"}"]);
  // SIGINT stops the indexer, which must exit with status 0 within 60 seconds.
  indexer->signal(SIGINT);
  EXPECT_EQ(indexer->waitExit(60), 0);
}
