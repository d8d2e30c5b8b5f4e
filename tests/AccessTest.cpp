// SPDX-License-Identifier: GPL-2.0-or-later
// Who may connect, one row each, on a running indexer on loopback: where
// the collector port and the metrics port listen, the collector allow-list
// and the per-address limit. Loopback addresses other than 127.0.0.1 play
// distinct peers: a client socket bound to 127.0.0.2 or 127.0.0.3 before it
// connects. A refused peer gets no OK and nothing of it reaches the buffer
// or the index; the operator sees a line and the metric.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "collector/QelCollectorClient.h"
#include "kernel/lang/QelException.h"
#include "tests/TestSupport.h"

using qeltest::Child;
using qeltest::runProgram;

namespace {

struct Running {
  qeltest::TempHome& home;
  Child& indexer;
  int metricsPort;
  std::set<std::int32_t> acked;    // reach the index
  std::set<std::int32_t> refused;  // never reach it

  std::string port() const { return std::to_string(home.port()); }
  std::map<std::string, double> metrics() const {
    return qeltest::metricSamples(qeltest::httpGet(metricsPort, "/metrics"));
  }
};

// The lines holding `text` once the first of them came (the console writes
// them on a thread of its own, after the counts went up).
int linesOnceCome(Running& r, const std::string& text) {
  r.indexer.waitForLine(text, 10);
  return r.indexer.countLines(text);
}

struct Case {
  const char* name;
  qeltest::Keys keys;
  bool needsIpv6;
  std::function<void(Running&)> act;
  std::vector<std::string> lines;  // the operator sees each of them once
};

std::set<std::int32_t> indexed() {
  std::istringstream in(runProgram("qelidx", {"dump", "qelwebs"}, 120).output);
  std::set<std::int32_t> ids;
  for (std::int32_t id; in >> id;) ids.insert(id);
  return ids;
}

// Sends `id` asking for its OK on a new connection to host:port that leaves
// from `from`; true when the OK came.
bool answered(const std::string& host, int port, const std::string& from, std::int32_t id) {
  try {
    QelCollectorClient c(host, port, from);
    c.send(id, kKindNew, true, 5);
    return true;
  } catch (const QelException&) {
    return false;
  }
}

// Sends `id` from `from` and expects its OK.
void sendFrom(Running& r, const std::string& from, std::int32_t id,
              const std::string& host = "127.0.0.1") {
  EXPECT_TRUE(answered(host, r.home.port(), from, id)) << id << " from " << from;
  r.acked.insert(id);
}

// Sends `id` from `from` and expects the connection to be refused: no OK.
void refusedFrom(Running& r, const std::string& from, std::int32_t id,
                 const std::string& host = "127.0.0.1") {
  EXPECT_FALSE(answered(host, r.home.port(), from, id)) << id << " from " << from;
  r.refused.insert(id);
}

// True when nothing listens on host:port: the connection itself fails.
bool nothingListens(const std::string& host, int port) {
  try {
    QelCollectorClient c(host, port);
    return false;
  } catch (const QelException&) {
    return true;
  }
}

const char kRefusedAddress[] = "refused: its address is not in collectorAllow";
const char kRefusedLimit[] = "refused: its address has 5 connections open";

const std::vector<Case>& cases() {
  static const std::vector<Case> rows = {
      {"bound to 127.0.0.1 only, 127.0.0.2 cannot connect",
       {{"bindAddress", "127.0.0.1"}},
       false,
       [](Running& r) {
         EXPECT_EQ(r.indexer.countLines(" on TCP port " + r.port() + " of 127.0.0.1; "), 1);
         EXPECT_EQ(r.indexer.countLines("Configuration warning"), 0);  // loopback needs no list
         EXPECT_TRUE(nothingListens("127.0.0.2", r.home.port()));
         sendFrom(r, "", 1);
         sendFrom(r, "127.0.0.2", 2);  // a peer of any address reaches 127.0.0.1
       },
       {}},
      {"bound to every IPv4 address, with no allow-list: the warning",
       {{"bindAddress", "<absent>"}},
       false,
       [](Running& r) {
         EXPECT_EQ(r.indexer.countLines(" on TCP port " + r.port() +
                                        " of every IPv4 address (0.0.0.0); "),
                   1);
         sendFrom(r, "127.0.0.3", 3, "127.0.0.2");
       },
       {"the collector port listens beyond this machine (bindAddress = 0.0.0.0, the default) and "
        "collectorAllow is not set: every host that reaches it may send ids; set collectorAllow "
        "to the collectors' addresses and blocks, or bindAddress = 127.0.0.1"}},
      {"an allowed and a refused peer",
       {{"collectorAllow", "127.0.0.1, 127.0.0.3"}},
       false,
       [](Running& r) {
         refusedFrom(r, "127.0.0.2", 900);
         sendFrom(r, "127.0.0.3", 10);
         sendFrom(r, "", 11);
         refusedFrom(r, "127.0.0.2", 901);  // within 10 s of the first: no line of its own
         refusedFrom(r, "127.0.0.2", 902);
         std::map<std::string, double> m = r.metrics();
         EXPECT_EQ(m["qelindexer_connections_refused_total{reason=\"address\"}"], 3);
         EXPECT_EQ(m["qelindexer_connections_refused_total{reason=\"per_address_limit\"}"], 0);
         EXPECT_EQ(m["qelindexer_connections_accepted_total"], 2);
         // Nothing of the refused peer reached the buffer.
         EXPECT_EQ(m["qelindexer_documents_total{kind=\"new\"}"], 2);
         EXPECT_EQ(m["qelindexer_records_refused_total"], 0);  // none was read
         EXPECT_EQ(linesOnceCome(r, "Collector connection from 127.0.0.2:"), 1);
         EXPECT_EQ(linesOnceCome(r, std::string(kRefusedAddress) + " (1 such connections so far)."),
                   1);
         EXPECT_EQ(r.indexer.countLines("Configuration warning"), 0);
       },
       {}},
      {"the per-address limit: the sixth of five refused, the first five still answered",
       {{"collectorAllow", "127.0.0.1 127.0.0.2"}, {"maxConnectionsPerAddress", "5"}},
       false,
       [](Running& r) {
         std::vector<std::unique_ptr<QelCollectorClient>> five;
         for (std::int32_t i = 0; i < 5; ++i) {
           five.push_back(
               std::make_unique<QelCollectorClient>("127.0.0.1", r.home.port(), "127.0.0.2"));
           five.back()->send(20 + i, kKindNew, true, 5);  // taken: it is answered
           r.acked.insert(20 + i);
         }
         refusedFrom(r, "127.0.0.2", 925);
         sendFrom(r, "", 26);               // another address has places of its own
         refusedFrom(r, "127.0.0.3", 927);  // not in the list: within 10 s, no line
         for (std::int32_t i = 0; i < 5; ++i) {
           five[static_cast<std::size_t>(i)]->send(30 + i, kKindNew, true, 5);
           r.acked.insert(30 + i);
         }
         // The five stay; the one of 127.0.0.1 ends once its collector closed.
         EXPECT_TRUE(
             qeltest::waitUntil([&] { return r.metrics()["qelindexer_connections"] == 5; }, 10));
         std::map<std::string, double> m = r.metrics();
         EXPECT_EQ(m["qelindexer_connections_refused_total{reason=\"per_address_limit\"}"], 1);
         EXPECT_EQ(m["qelindexer_connections_refused_total{reason=\"address\"}"], 1);
         EXPECT_EQ(m["qelindexer_connections_accepted_total"], 6);
         EXPECT_EQ(linesOnceCome(r, std::string(kRefusedLimit) +
                                        ", as many as maxConnectionsPerAddress allows (1 such "
                                        "connections so far)."),
                   1);
         EXPECT_EQ(r.indexer.countLines(kRefusedAddress), 0);
         // A connection that ends gives its place back.
         five.pop_back();
         EXPECT_TRUE(qeltest::waitUntil(
             [&] { return answered("127.0.0.1", r.home.port(), "127.0.0.2", 35); }, 20));
         r.acked.insert(35);
       },
       {}},
      {"IPv6: bound to ::1, a peer of ::1",
       {{"bindAddress", "::1"}, {"collectorAllow", "::1"}},
       true,
       [](Running& r) {
         EXPECT_EQ(r.indexer.countLines(" on TCP port " + r.port() + " of ::1; "), 1);
         sendFrom(r, "", 40, "::1");
         EXPECT_TRUE(nothingListens("127.0.0.1", r.home.port()));
       },
       {}},
      {"IPv6: bound to ::, IPv4 peers v4-mapped",
       {{"bindAddress", "::"}, {"collectorAllow", "127.0.0.1 ::1"}},
       true,
       [](Running& r) {
         EXPECT_EQ(r.indexer.countLines(" on TCP port " + r.port() +
                                        " of every IPv4 and IPv6 address (::); "),
                   1);
         sendFrom(r, "", 41);
         sendFrom(r, "", 42, "::1");
         refusedFrom(r, "127.0.0.2", 943);
         EXPECT_EQ(linesOnceCome(r, "Collector connection from 127.0.0.2:"), 1);  // as IPv4
         EXPECT_EQ(r.indexer.countLines("Configuration warning"), 0);
       },
       {}},
      {"the metrics on their own bind address, and their allow-list",
       {{"metricsBindAddress", "127.0.0.1"}, {"metricsAllow", "127.0.0.1 127.0.0.3"}},
       false,
       [](Running& r) {
         const std::string port = std::to_string(r.metricsPort);
         EXPECT_EQ(
             r.indexer.countLines("; metrics on TCP port " + port + " of 127.0.0.1 at /metrics."),
             1);
         EXPECT_NE(qeltest::httpGet(r.metricsPort, "/metrics").find("qelindexer_queued_ids"),
                   std::string::npos);
         EXPECT_NE(qeltest::httpGet(r.metricsPort, "/metrics", "127.0.0.1", "127.0.0.3")
                       .find("qelindexer_queued_ids"),
                   std::string::npos);
         // Closed by the server's access control list before any reply.
         EXPECT_EQ(qeltest::httpGet(r.metricsPort, "/metrics", "127.0.0.1", "127.0.0.2"), "");
         // Nothing listens on the other loopback addresses.
         EXPECT_EQ(qeltest::httpGet(r.metricsPort, "/metrics", "127.0.0.2"), "");
         sendFrom(r, "127.0.0.2", 50);  // the collector port takes every peer
       },
       {}},
  };
  return rows;
}

}  // namespace

class AccessTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AccessTest, WhoMayConnect) {
  const Case& c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  if (c.needsIpv6 && !qeltest::hasIpv6Loopback()) {
    GTEST_SKIP() << "this machine has no IPv6 loopback address ::1";
  }
  const int metricsPort = qeltest::freePort();
  qeltest::Keys keys = c.keys;
  keys["metricsPort"] = std::to_string(metricsPort);
  qeltest::TempHome home(keys);
  ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs", "--engine", "ids"}).status, 0);
  auto indexer = qeltest::startIndexer(home);
  ASSERT_TRUE(indexer);
  ASSERT_TRUE(indexer->waitForLine("serves webspace qelwebs", 10));
  Running r{home, *indexer, metricsPort, {}, {}};
  c.act(r);
  EXPECT_TRUE(qeltest::waitUntil(
      [&] {
        std::set<std::int32_t> in = indexed();
        return std::includes(in.begin(), in.end(), r.acked.begin(), r.acked.end());
      },
      40));
  indexer->signal(SIGINT);
  EXPECT_EQ(indexer->waitExit(60), 0);
  for (const std::string& line : c.lines) EXPECT_EQ(indexer->countLines(line), 1) << line;
  std::set<std::int32_t> in = indexed();
  for (std::int32_t id : r.acked) EXPECT_TRUE(in.count(id)) << id << " was acknowledged";
  for (std::int32_t id : r.refused) EXPECT_FALSE(in.count(id)) << id << " came from a refused peer";
  if (HasFailure()) {
    for (const std::string& l : indexer->lines()) std::printf("indexer: %s\n", l.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AccessTest, ::testing::Range<std::size_t>(0, cases().size()));
