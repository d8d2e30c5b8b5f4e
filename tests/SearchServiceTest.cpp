// SPDX-License-Identifier: GPL-2.0-or-later
// qelsearch through HTTP over loopback, as programs and people use it: the
// API's table of good and bad requests, the page's escaping of a document
// full of markup, paging that never repeats or skips, a document found soon
// after the collector's OK, the stop; and its configuration lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/TestSupport.h"

namespace {

using qeltest::httpExchange;
using qeltest::httpGetReply;
using qeltest::runProgram;

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

constexpr int kTies = 25;  // documents of the same text: equal weights

// A webspace with a few documents crawled and indexed, and qelsearch
// serving it. Set up once: the indexer and the service run for every test.
class SearchServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    searchPort_ = qeltest::freePort();
    home_ = new qeltest::TempHome({{"searchPort", std::to_string(searchPort_)}});
    docs_ = home_->path() + "/docs";
    writeFile(docs_ + "/fox.html",
              "<html><head><title>The Fox</title></head><body><p>The quick brown fox jumps "
              "over the lazy dog &amp; the cat.</p></body></html>");
    writeFile(docs_ + "/evil.html",
              "<html><head><title>&lt;script&gt;alert(1)&lt;/script&gt;</title></head><body>"
              "<p>mischief &lt;img src=x onerror=alert(2)&gt; here</p></body></html>");
    writeFile(docs_ + "/link.html",
              "<html><head><title>Odd link</title></head><body>oddlink Straßenbahn</body></html>");
    for (int i = 0; i < kTies; ++i) {
      writeFile(docs_ + "/tie" + std::to_string(i) + ".txt", "twin words of a tied page\n");
    }
    ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs"}).status, 0);
    indexer_ = qeltest::startIndexer(*home_).release();
    ASSERT_TRUE(indexer_);
    auto crawl = runProgram("qelcollect", {"crawl", docs_, "--base-url", "http://docs/"});
    ASSERT_EQ(crawl.status, 0) << crawl.output;
    const std::string indexed = "primary " + std::to_string(kTies + 3);
    ASSERT_TRUE(qeltest::waitUntil(
        [&] {
          return contains(runProgram("qelidx", {"status", "qelwebs"}).output, indexed);
        },
        120));
    search_ = new qeltest::Child("qelsearch", {});
    ASSERT_TRUE(search_->waitForLine("qelsearch", 20));
    ASSERT_TRUE(
        qeltest::waitUntil([] { return httpGetReply(searchPort_, "/healthz").status == 200; }, 20));
  }
  static void TearDownTestSuite() {
    delete search_;
    if (indexer_) indexer_->signal(SIGINT), indexer_->waitExit(60);
    delete indexer_;
    delete home_;
  }

  static inline qeltest::TempHome* home_ = nullptr;
  static inline qeltest::Child* indexer_ = nullptr;
  static inline qeltest::Child* search_ = nullptr;
  static inline int searchPort_ = 0;
  static inline std::string docs_;
};

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

TEST_F(SearchServiceTest, AnswersEachRequestWithItsStatusAndOneShape) {
  struct Case {
    std::string request;
    int status;
    std::string body;  // a part of the body
  };
  const std::string longQ(1025, 'a');
  auto wildcards = [](int n) {
    std::string q;
    for (int i = 0; i < n; ++i)
      q += (i ? "+" : "") + std::string(1, static_cast<char>('a' + i % 26)) + "*";
    return q;
  };
  const Case cases[] = {
      {get("/api/search?q=fox"), 200, "\"url\":\"http://docs/fox.html\""},
      {get("/api/search?q=brown+fox&limit=1"), 200,
       "\"snippet\":\"The quick <mark>brown</mark> <mark>fox</mark> jumps over the lazy dog "
       "&amp; the cat.\""},
      {get("/api/search?q=jumping"), 200, "\"title\":\"The Fox\""},  // stemmed
      {get("/api/search?q=%22lazy+dog%22"), 200, "\"estimatedTotalHits\":1"},
      {get("/api/search?q=zebra"), 200, "\"hits\":[]"},
      // As you type: the last word also matches the words it begins, and
      // is marked in them; without prefix=1 a part of a word finds nothing.
      {get("/api/search?q=brown+jum&prefix=1&limit=1"), 200, "<mark>jumps</mark>"},
      {get("/api/search?q=jum"), 200, "\"hits\":[]"},
      {get("/api/search?q=STRA%C3%9F&prefix=1"), 200, "oddlink <mark>Straßenbahn</mark>"},
      // Each wildcard is a match of its own: a query of many is refused
      // (hundreds held a thread for a minute), up to eight are searched.
      {get("/api/search?q=" + wildcards(8) + "&prefix=1"), 200, "\"hits\":["},
      {get("/api/search?q=" + wildcards(8) + "+jum&prefix=1"), 400,
       "{\"error\":\"the query holds 9 wildcards (a word being typed counts as one); at "
       "most 8 are searched\"}"},
      {get("/api/search?q=" + wildcards(300)), 400, "the query holds 300 wildcards"},
      {get("/api/search?q=fox&prefix=2"), 400, "prefix must be from 0 to 1"},
      {get("/api/search?q=fox&limit=100&offset=10000"), 200, "\"offset\":10000"},
      {get("/api/search"), 400, "{\"error\":\"q is missing or empty; give the words to find\"}"},
      {get("/api/search?q="), 400, "q is missing or empty"},
      {get("/api/search?q=fox+AND"), 400,
       "{\"error\":\"the query cannot be parsed: Syntax: <expression> AND <expression>\"}"},
      {get("/api/search?q=fox&limit=0"), 400, "{\"error\":\"limit must be from 1 to 100\"}"},
      {get("/api/search?q=fox&limit=101"), 400, "limit must be from 1 to 100"},
      {get("/api/search?q=fox&limit=ten"), 400, "limit must be a whole number from 1 to 100"},
      {get("/api/search?q=fox&limit="), 400, "limit must be a whole number from 1 to 100"},
      {get("/api/search?q=fox&offset=10001"), 400, "offset must be from 0 to 10000"},
      {get("/api/search?q=fox&offset=-1"), 400, "offset must be a whole number from 0 to 10000"},
      {get("/api/search?q=fox&offset=99999999999999999999"), 400, "offset must be from 0 to 10000"},
      {get("/api/search?q=" + longQ), 400, "q is 1025 bytes long; at most 1024 are taken"},
      {get("/api/search?q=%FF%FE"), 400, "q is not valid UTF-8"},
      {get("/api/search?q=%C0%AF"), 400, "q is not valid UTF-8"},  // an overlong '/'
      {get("/api/indexes"), 200,
       "{\"indexes\":[{\"documents\":" + std::to_string(kTies + 3) +
           ",\"engine\":\"text\",\"language\":\"english\",\"name\":\"qelwebs\","
           "\"webspace\":\"qelwebs\"}]}"},
      {get("/healthz"), 200, "\"status\":\"ok\""},
      {get("/nothing/here"), 404, "{\"error\":\"there is no /nothing/here here"},
      {get("/favicon.ico"), 204, ""},  // asked by browsers with every page
      {"POST /api/search?q=fox HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405,
       "{\"error\":\"method POST is not allowed on /api/search; use GET\"}"},
      {"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 405, "not allowed"},
      {get("/api/search?q=" + std::string(9000, 'a')), 414, "bytes long; at most 8192 are taken"},
      {"GET /api/search?q=fox HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') +
           "\r\n\r\n",
       431, "the request's head is larger than 16384 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const qeltest::HttpReply r = httpExchange(searchPort_, c.request);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_TRUE(contains(r.body, c.body)) << r.body;
    EXPECT_EQ(r.header("Content-Type"), c.status == 204 ? "" : "application/json; charset=utf-8");
    // A request whose rest is not read ends its connection: a request
    // sent after it on the same connection gets no answer.
    if (c.status == 405 || c.status == 414 || c.status == 431) {
      EXPECT_TRUE(contains(r.head, "Connection: close")) << r.head;
      const std::string next = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
      const qeltest::HttpReply both = httpExchange(searchPort_, c.request + next, 5);
      EXPECT_EQ(both.status, c.status);
      EXPECT_FALSE(contains(both.body, "HTTP/1.1 200")) << both.body;
    }
  }
  // Garbage then a good request: the server still serves.
  for (const std::string& junk : {std::string("\x16\x03\x01\x02\x00junk\r\n\r\n", 13),
                                  std::string("GET\r\n\r\n"), std::string(70000, 'x')}) {
    httpExchange(searchPort_, junk, 2);
  }
  EXPECT_EQ(httpGetReply(searchPort_, "/api/search?q=fox").status, 200);
}

TEST_F(SearchServiceTest, KeepsTheConnectionAliveBetweenRequests) {
  const std::string two =
      "GET /api/search?q=fox HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/search?q=dog HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const qeltest::HttpReply r = httpExchange(searchPort_, two);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contains(r.body, "\"query\":\"fox\"")) << r.body;
  EXPECT_TRUE(contains(r.body, "HTTP/1.1 200")) << r.body;  // the second answer
  EXPECT_TRUE(contains(r.body, "\"query\":\"dog\"")) << r.body;
}

// Equal weights are ranked by id: pages of any size put together are the
// whole list once, in one order.
TEST_F(SearchServiceTest, PagesNeverRepeatOrSkipADocument) {
  std::vector<int> ids;
  for (int offset = 0; offset < kTies; offset += 7) {
    const std::string body =
        httpGetReply(searchPort_, "/api/search?q=twin&limit=7&offset=" + std::to_string(offset))
            .body;
    for (std::size_t at = 0; (at = body.find("\"id\":", at)) != std::string::npos; at += 5) {
      ids.push_back(std::atoi(body.c_str() + at + 5));
    }
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kTies));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
}

TEST_F(SearchServiceTest, PageShowsADocumentsMarkupAsText) {
  const qeltest::HttpReply r = httpGetReply(searchPort_, "/?q=mischief");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'self'");
  EXPECT_TRUE(contains(r.body, "&lt;script&gt;alert(1)&lt;/script&gt;")) << r.body;
  EXPECT_TRUE(contains(r.body, "<mark>mischief</mark> &lt;img src=x onerror=alert(2)&gt;"))
      << r.body;
  EXPECT_FALSE(contains(r.body, "<script>alert")) << r.body;
  EXPECT_FALSE(contains(r.body, "<img")) << r.body;
  EXPECT_TRUE(contains(r.body, "1–1 of about 1 result in ")) << r.body;
  // The API keeps the title as it is, JSON-escaped only.
  EXPECT_TRUE(contains(httpGetReply(searchPort_, "/api/search?q=mischief").body,
                       "\"title\":\"<script>alert(1)</script>\""));

  // Paging links, and a query in the links encoded.
  const std::string first = httpGetReply(searchPort_, "/?q=twin").body;
  EXPECT_TRUE(contains(first, "<a rel=\"next\" href=\"/?q=twin&amp;page=2\">")) << first;
  EXPECT_FALSE(contains(first, "rel=\"prev\""));
  const std::string last = httpGetReply(searchPort_, "/?q=twin&page=3").body;
  EXPECT_TRUE(contains(last, "<a rel=\"prev\" href=\"/?q=twin&amp;page=2\">")) << last;
  EXPECT_FALSE(contains(last, "rel=\"next\"")) << last;
  EXPECT_TRUE(contains(last, "21–25 of about 25 results")) << last;
  // A refused query is said on the page, with the box still there.
  const qeltest::HttpReply bad = httpGetReply(searchPort_, "/?q=fox+AND");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(contains(bad.body, "The query cannot be parsed: Syntax: &lt;expression&gt; AND"))
      << bad.body;
  EXPECT_TRUE(contains(bad.body, "value=\"fox AND\"")) << bad.body;
  // The script and style sheet are served, and an empty page has no results.
  EXPECT_EQ(httpGetReply(searchPort_, "/search.js").header("Content-Type"),
            "text/javascript; charset=utf-8");
  EXPECT_EQ(httpGetReply(searchPort_, "/search.css").status, 200);
  EXPECT_FALSE(contains(httpGetReply(searchPort_, "/").body, "results in"));
}

TEST_F(SearchServiceTest, FindsADocumentSoonAfterItsOk) {
  writeFile(docs_ + "/fresh.txt", "a freshly written quokka\n");
  auto crawl = runProgram("qelcollect", {"crawl", docs_, "--base-url", "http://docs/"});
  ASSERT_EQ(crawl.status, 0) << crawl.output;
  ASSERT_TRUE(contains(crawl.output, "1 record acknowledged")) << crawl.output;
  // The promise: within 2 s of the collector's OK.
  EXPECT_TRUE(qeltest::waitUntil(
      [] {
        return contains(httpGetReply(searchPort_, "/api/search?q=quokka").body,
                        "http://docs/fresh.txt");
      },
      2.0));
  const auto samples = qeltest::metricSamples(httpGetReply(searchPort_, "/metrics").body);
  EXPECT_GE(samples.at("qelsearch_reopens_total"), 1);
  EXPECT_GE(samples.at("qelsearch_requests_total{code=\"200\",route=\"search\"}"), 1);
  EXPECT_EQ(samples.at("qelsearch_searches_in_flight"), 0);
}

// Started and stopped on its own: the start line, the stop in order with
// status 0, and the lines of a bad configuration.
// An index that cannot be read is a 503 with the reason: the API's JSON,
// and for a person the page with its error line.
TEST(SearchProgramTest, AnIndexThatCannotBeReadIsA503) {
  const int port = qeltest::freePort();
  qeltest::TempHome home({{"searchPort", std::to_string(port)}});
  ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs"}).status, 0);
  const std::string marker = home.path() + "/index/qelwebs/xapian/iamglass";
  {
    auto indexer = qeltest::startIndexer(home);  // its first start makes the database
    ASSERT_TRUE(indexer);
    ASSERT_TRUE(qeltest::waitUntil([&] { return std::filesystem::exists(marker); }, 60));
    indexer->signal(SIGINT);
    indexer->waitExit(60);
  }
  qeltest::Child search("qelsearch", {});
  ASSERT_TRUE(search.waitForLine("qelsearch", 20));
  ASSERT_EQ(httpGetReply(port, "/api/search?q=fox").status, 200);
  writeFile(marker, "not a database");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the reopen interval
  const qeltest::HttpReply api = httpGetReply(port, "/api/search?q=fox");
  EXPECT_EQ(api.status, 503);
  EXPECT_TRUE(contains(api.body, "{\"error\":\"index qelwebs: Database")) << api.body;
  const qeltest::HttpReply page = httpGetReply(port, "/?q=fox");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(contains(page.body, "The index cannot be searched now: index qelwebs: Database"))
      << page.body;
  EXPECT_TRUE(contains(page.body, "value=\"fox\"")) << page.body;
  EXPECT_EQ(httpGetReply(port, "/healthz").status, 503);
}

// A client of keep-alive connections that asks one search after another
// until told to stop, and opens a new connection whenever the server closes
// one. Counts the answers and the connections the server closed.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port) : port_(port), thread_([this] { run(); }) {}
  ~KeepAliveClient() {
    stop_ = true;
    thread_.join();
  }
  int answers() const { return answers_; }
  int closedByServer() const { return closed_; }

 private:
  void run() {
    while (!stop_) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ask(fd);
      ::close(fd);
    }
  }
  // Asks on `fd` until the server closes it or the client is stopped.
  void ask(int fd) {
    const std::string request = "GET /api/search?q=word HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string in;
    char buf[4096];
    while (!stop_) {
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return;
      for (;;) {  // one whole answer: its head, then Content-Length bytes
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto length = in.find("Content-Length: ");
          const std::size_t body = std::stoul(in.substr(length + 16));
          if (in.size() >= end + 4 + body) {
            const bool close = in.substr(0, end).find("Connection: close") != std::string::npos;
            in.erase(0, end + 4 + body);
            ++answers_;
            if (close) {
              ++closed_;
              return;
            }
            break;
          }
        }
        pollfd p{fd, POLLIN, 0};
        if (stop_ || ::poll(&p, 1, 100) < 0) return;
        if (p.revents == 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  const int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// civetweb serves a connection from one thread while it is open: without
// a bound on the requests of one connection, two busy keep-alive clients
// held a two-thread service and a third waited for as long as they asked.
TEST(SearchProgramTest, ServesAConnectionBeyondItsThreadsWhileOthersKeepAsking) {
  const int port = qeltest::freePort();
  qeltest::TempHome home(
      {{"searchPort", std::to_string(port)}, {"searchConnections", "2"}, {"searchThreads", "1"}});
  ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs"}).status, 0);
  qeltest::Child search("qelsearch", {});
  ASSERT_TRUE(search.waitForLine("1 searches and 2 connections at once", 20));
  KeepAliveClient first(port), second(port);
  ASSERT_TRUE(qeltest::waitUntil([&] { return first.answers() > 0 && second.answers() > 0; }, 20));
  // A deadline, not a speed bound: it comes at once, or never.
  const qeltest::HttpReply third = httpExchange(port, get("/api/search?q=third"), 30);
  EXPECT_EQ(third.status, 200) << "the third connection got no answer in 30 s";
  EXPECT_TRUE(contains(third.body, "\"query\":\"third\"")) << third.body;
  EXPECT_GT(first.closedByServer() + second.closedByServer(), 0);
}

TEST(SearchProgramTest, StartsStopsAndRefusesBadKeys) {
  const int port = qeltest::freePort();
  qeltest::TempHome home({{"searchPort", std::to_string(port)}});
  ASSERT_EQ(runProgram("qelidx", {"create", "qelwebs"}).status, 0);
  for (int sig : {SIGINT, SIGTERM}) {
    qeltest::Child search("qelsearch", {});
    ASSERT_TRUE(search.waitForLine(
        "serves index qelwebs of webspace qelwebs (0 documents) at http://127.0.0.1:" +
            std::to_string(port) + "/",
        20));
    EXPECT_EQ(httpGetReply(port, "/api/search?q=anything").status, 200);
    search.signal(sig);
    EXPECT_EQ(search.waitExit(20), 0);
    EXPECT_EQ(search.countLines("qelsearch ended."), 1);
  }

  struct Case {
    qeltest::Keys keys;
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  const std::string ini = home.path() + "/qel.ini";
  const Case cases[] = {
      {{{"searchPort", "0"}}, {}, 2, "key searchPort"},
      {{{"searchPort", "x"}}, {}, 2, "key searchPort"},
      {{{"searchThreads", "0"}}, {}, 2, "key searchThreads"},
      {{{"searchConnections", "4097"}}, {}, 2, "key searchConnections"},
      {{{"searchBindAddress", "::1"}},
       {},
       2,
       "section [qelwebs]: key searchBindAddress = \"::1\" is not an IPv4 address (such as "
       "127.0.0.1 or 0.0.0.0; the search server serves IPv4 only)"},
      {{{"searchAllow", "10.0.0.0/33"}}, {}, 2, "key searchAllow = \"10.0.0.0/33\""},
      {{{"searchShards", "tcp://host"}},
       {},
       2,
       "section [qelwebs]: key searchShards = \"tcp://host\": \"tcp://host\" is not "
       "tcp://HOST:PORT (a host, and a port from 1 to 65535)"},
      {{{"searchShards", "http://h:1"}}, {}, 2, "\"http://h:1\" is not tcp://HOST:PORT"},
      {{{"searchShardTimeout", "0"}}, {}, 2, "key searchShardTimeout"},
      {{{"indexName", "nosuchindex"}}, {}, 2, "there is no text index nosuchindex"},
      {{}, {"--port", "70000"}, 2, "--port takes a port from 1 to 65535, not \"70000\""},
      {{}, {"--bogus"}, 2, "unknown argument \"--bogus\""},
      {{}, {"otherwebs"}, 2, "the section is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    qeltest::Keys keys = c.keys;
    if (!keys.count("searchPort")) keys["searchPort"] = std::to_string(port);
    home.writeIni(keys);
    auto r = runProgram("qelsearch", c.args, 20);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(contains(r.output, c.line)) << r.output;
  }

  // Beyond loopback without searchAllow: the warning, and it serves.
  home.writeIni({{"searchPort", std::to_string(port)}, {"searchBindAddress", "0.0.0.0"}});
  qeltest::Child open("qelsearch", {});
  EXPECT_TRUE(open.waitForLine(
      "Configuration warning: " + ini +
          ", section [qelwebs]: the search port listens beyond this machine (searchBindAddress "
          "= 0.0.0.0) and searchAllow is not set",
      20));
  EXPECT_TRUE(open.waitForLine("at http://0.0.0.0:" + std::to_string(port) + "/", 20));
  open.signal(SIGTERM);
  EXPECT_EQ(open.waitExit(20), 0);

  // searchAllow that leaves loopback out: civetweb closes the connection
  // without an answer.
  home.writeIni({{"searchPort", std::to_string(port)}, {"searchAllow", "10.9.9.9"}});
  qeltest::Child closed("qelsearch", {});
  ASSERT_TRUE(closed.waitForLine("serves index", 20));
  EXPECT_EQ(httpGetReply(port, "/healthz").status, 0);
  closed.signal(SIGTERM);
  EXPECT_EQ(closed.waitExit(20), 0);
}

}  // namespace
