// SPDX-License-Identifier: GPL-2.0-or-later
// Remote shards searched with the local index: three indexes of the same
// webspace's documents, the local one read from its folder and two served by
// xapian-tcpsrv on loopback (searchShards), searched as one by `qelidx
// search` and qelsearch; a server stopped (no answer) or killed (refused)
// leaves its documents out and is named, and is searched again once back;
// an address that is garbage is refused with one line.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "index/QelDocQueue.h"
#include "index/text/QelTextIndexAdmin.h"
#include "index/text/QelTextShards.h"
#include "index/text/QelXapianIndexEngine.h"
#include "store/QelDocumentStore.h"
#include "tests/TestSupport.h"

namespace {

using qeltest::httpGetReply;
using qeltest::runProgram;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Sends `sig` to `pid` and to every process below it: xapian-tcpsrv serves
// each connection from a child process of its own.
void signalTree(pid_t pid, int sig) {
  std::vector<pid_t> tree = {pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == tree[i]) tree.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  for (pid_t p : tree) kill(p, sig);
}

// xapian-tcpsrv serving `database` on 127.0.0.1:`port`.
std::unique_ptr<qeltest::Child> serve(const std::string& database, int port) {
  auto server = std::make_unique<qeltest::Child>(
      "/usr/bin/xapian-tcpsrv", std::vector<std::string>{"--interface", "127.0.0.1", "--port",
                                                         std::to_string(port), database});
  EXPECT_TRUE(qeltest::waitUntil([&] { return qeltest::listensOn(server->pid(), port); }, 20))
      << "xapian-tcpsrv on port " << port;
  return server;
}

class RemoteShardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports = {qeltest::freePort(), qeltest::freePort()};
    searchPort = qeltest::freePort();
    home.emplace(
        std::map<std::string, std::string>{{"searchPort", std::to_string(searchPort)},
                                           {"searchShards", address(0) + ", " + address(1)},
                                           {"searchShardTimeout", "300"}});
    // The webspace's documents, split over three indexes as three indexers
    // would hold them: "qelwebs" here, "east" and "west" served remotely.
    QelDocumentStore store(QelDocumentStore::pathFor("qelwebs"), QelDocumentStore::openOrCreate);
    QelXapianEngineOptions o;
    o.webspace = "qelwebs";
    o.report = [](const std::string&) {};
    QelXapianIndexEngine engine(o);
    for (const char* index : {"qelwebs", "east", "west"}) {
      QelTextIndexAdmin().create(QelString(index), "QELLSSHT", "english",
                                 std::string(index) == "qelwebs" ? 2 : 1);
      QelDocQueue q;
      for (int i = 0; i < 3; ++i) {
        QelDocument d;
        d.url = "http://" + std::string(index) + "/" + std::to_string(i);
        d.contentType = "text/html";
        d.content = "<title>" + std::string(index) + " " + std::to_string(i) +
                    "</title><p>zebra crossing " + index + "</p>";
        const std::int32_t id = store.put(d).id;
        ids[index].insert(id);
        q.add(id);
      }
      engine.scheduleDocument(QelString(index), q);
      ASSERT_TRUE(engine.waitUntilIndexedForTesting(QelString(index), 60));
    }
  }

  std::string address(int i) const { return "tcp://127.0.0.1:" + std::to_string(ports[i]); }
  std::string database(const char* index) const {
    return qelTextShardFolder(home->path() + "/index/" + index, 0);
  }

  // The ids `qelidx search qelwebs zebra --json` found, and its run.
  std::set<std::int32_t> found(qeltest::RunResult& r) {
    r = runProgram("qelidx", {"search", "qelwebs", "zebra", "--json", "--limit", "100"});
    std::set<std::int32_t> out;
    for (std::size_t at = r.output.find("\"id\":"); at != std::string::npos;
         at = r.output.find("\"id\":", at + 1)) {
      out.insert(std::stoi(r.output.substr(at + 5)));
    }
    return out;
  }
  std::set<std::int32_t> of(std::initializer_list<const char*> indexes) {
    std::set<std::int32_t> out;
    for (const char* i : indexes) out.insert(ids[i].begin(), ids[i].end());
    return out;
  }

  std::vector<int> ports;
  int searchPort = 0;
  std::optional<qeltest::TempHome> home;
  std::map<std::string, std::set<std::int32_t>> ids;
};

}  // namespace

TEST_F(RemoteShardsTest, QelidxSearchesLocalAndRemoteShardsAsOne) {
  auto east = serve(database("east"), ports[0]);
  auto west = serve(database("west"), ports[1]);
  qeltest::RunResult r;
  EXPECT_EQ(found(r), of({"qelwebs", "east", "west"})) << r.output;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.output, "\"url\":\"http://east/1\"")) << r.output;
  EXPECT_FALSE(contains(r.output, "left out")) << r.output;

  // No answer (stopped) and refused (killed): answered from the others,
  // the shard named in one line.
  signalTree(east->pid(), SIGSTOP);
  EXPECT_EQ(found(r), of({"qelwebs", "west"})) << r.output;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.output, "qelidx: shard " + address(0) + " is left out: ")) << r.output;
  signalTree(east->pid(), SIGCONT);
  signalTree(west->pid(), SIGKILL);
  west->waitExit(10);
  EXPECT_EQ(found(r), of({"qelwebs", "east"})) << r.output;
  EXPECT_TRUE(contains(r.output, "qelidx: shard " + address(1) + " is left out: ")) << r.output;

  // Garbage is refused with one line naming the key; an address that
  // refuses at once is left out.
  struct Case {
    std::string shards;
    int status;
    std::string words;
  };
  const Case cases[] = {
      {"garbage", 1, "key searchShards = \"garbage\": \"garbage\" is not tcp://HOST:PORT"},
      {"tcp://127.0.0.1:99999", 1, "a port from 1 to 65535"},
      {address(0) + ",", 1, "an empty address"},
      {"tcp://127.0.0.1:" + std::to_string(ports[1]), 0,
       "qelidx: shard tcp://127.0.0.1:" + std::to_string(ports[1]) + " is left out: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shards);
    home->writeIni({{"searchShards", c.shards}});
    r = runProgram("qelidx", {"search", "qelwebs", "zebra"});
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(contains(r.output, c.words)) << r.output;
  }
}

TEST_F(RemoteShardsTest, QelsearchNamesAShardThatDoesNotAnswerAndSearchesItOnceBack) {
  auto east = serve(database("east"), ports[0]);
  auto west = serve(database("west"), ports[1]);
  qeltest::Child search("qelsearch", {});
  ASSERT_TRUE(
      qeltest::waitUntil([&] { return httpGetReply(searchPort, "/healthz").status == 200; }, 20));
  auto api = [&] { return httpGetReply(searchPort, "/api/search?q=zebra&limit=100").body; };
  auto hosts = [](const std::string& body) {
    std::set<std::string> out;
    for (const char* h : {"qelwebs", "east", "west"}) {
      if (contains(body, "\"url\":\"http://" + std::string(h) + "/")) out.insert(h);
    }
    return out;
  };
  const std::set<std::string> all = {"qelwebs", "east", "west"};
  std::string body = api();
  EXPECT_EQ(hosts(body), all) << body;
  EXPECT_FALSE(contains(body, "missingShards")) << body;

  signalTree(east->pid(), SIGSTOP);
  body = api();
  EXPECT_EQ(hosts(body), (std::set<std::string>{"qelwebs", "west"})) << body;
  EXPECT_TRUE(contains(body, "\"missingShards\":[\"" + address(0) + "\"]")) << body;
  const auto page = httpGetReply(searchPort, "/?q=zebra");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "Shard " + address(0) + " did not answer")) << page.body;
  const auto metrics = qeltest::metricSamples(httpGetReply(searchPort, "/metrics").body);
  const std::string errors = "qelsearch_shard_errors_total{shard=\"" + address(0) + "\"}";
  ASSERT_TRUE(metrics.count(errors)) << httpGetReply(searchPort, "/metrics").body;
  EXPECT_GE(metrics.at(errors), 1);
  // Back within the back-off (at most 5 s) once it answers again.
  signalTree(east->pid(), SIGCONT);
  EXPECT_TRUE(qeltest::waitUntil([&] { return hosts(api()) == all; }, 15)) << api();

  // Killed: refused at once; started again on its port: searched again.
  signalTree(west->pid(), SIGKILL);
  west->waitExit(10);
  body = api();
  EXPECT_EQ(hosts(body), (std::set<std::string>{"qelwebs", "east"})) << body;
  EXPECT_TRUE(contains(body, "\"missingShards\":[\"" + address(1) + "\"]")) << body;
  west = serve(database("west"), ports[1]);
  EXPECT_TRUE(qeltest::waitUntil([&] { return hosts(api()) == all; }, 15)) << api();
  EXPECT_FALSE(contains(api(), "missingShards"));
  search.signal(SIGINT);
  EXPECT_EQ(search.waitExit(30), 0);
}
