// SPDX-License-Identifier: GPL-2.0-or-later
// The search service under load: a real documentation folder crawled into a
// running indexer with a text index, then the same 1,000 queries (one word,
// two words, phrases) asked of every contender for the same time each,
// interleaved round by round:
// - qelsearch over HTTP, driven by wrk with keep-alive connections;
// - the limit: the same searches straight on Xapian in this process, two
//   threads with a reader each, the same top 10 and the same snippets, no
//   HTTP;
// - a peer: Sphinx's searchd, a resident full-text server, fed the same
//   documents (an xmlpipe2 source written from the store) and asked the same
//   queries with excerpts of the same text, over its MySQL protocol.
// Then as-you-type (one client) and 64 clients against qelsearch, and its
// resident memory. The folder is python3.11-doc's HTML (scripts/deps.sh
// corpus), or $QEL_BENCH_CORPUS. Runs on the bench's main thread, with
// client threads of its own for the in-process contenders.
#include <mysql.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchIndexer.h"
#include "bench/BenchTable.h"
#include "index/text/QelTextIndexLayout.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "search/QelHighlighter.h"
#include "search/QelIndexReader.h"
#include "search/QelSearchParams.h"
#include "store/QelDocumentStore.h"
#include "text/QelHtmlText.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueries = 1000;
constexpr double kLoadSeconds = 10;
constexpr int kClients = 16;
constexpr int kRounds = 2;

double secondsSince(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// What one load gave.
struct Load {
  double qps = 0;
  double p50Ms = 0, p99Ms = 0;
  std::uint64_t requests = 0, errors = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string makeTempFolder() {
  char tmpl[] = "/tmp/qelbench-search-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return made;
}

// One document as every contender gets it.
struct Doc {
  std::int32_t id = 0;
  std::string url, title, text, excerpt;
};

std::vector<Doc> storedDocuments(const std::string& webspace) {
  std::vector<Doc> docs;
  QelDocumentStore store(QelDocumentStore::pathFor(webspace), QelDocumentStore::openExisting);
  store.forEach(
      [&](const QelDocument& d) {
        QelHtmlText text = qelHtmlText(d.content, d.contentType);
        Doc doc;
        doc.id = d.id;
        doc.url = d.url;
        doc.title = text.title;
        doc.excerpt = qelTextExcerpt(text);
        doc.text = text.description + " " + text.body;
        docs.push_back(std::move(doc));
        return true;
      },
      true);
  return docs;
}

// The words of `text`: runs of ASCII letters of three or more, lower-cased.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      w.push_back(static_cast<char>(c | 0x20));
    } else {
      if (w.size() >= 3) words.push_back(w);
      w.clear();
    }
  }
  if (w.size() >= 3) words.push_back(w);
  return words;
}

// 1,000 queries from the documents' own text, the same every run: 40 % one
// word, 40 % two words, 20 % a phrase of two words that stand together.
std::vector<std::string> makeQueries(const std::vector<Doc>& docs) {
  std::vector<std::string> queries;
  std::mt19937 random(20261213);
  while (queries.size() < kQueries && !docs.empty()) {
    const Doc& d = docs[random() % docs.size()];
    const std::vector<std::string> words = wordsOf(d.excerpt);
    if (words.size() < 2) continue;
    const std::size_t at = random() % (words.size() - 1);
    const std::size_t kind = queries.size() % 5;
    if (kind < 2) {
      queries.push_back(words[at]);
    } else if (kind < 4) {
      const Doc& other = docs[random() % docs.size()];
      const std::vector<std::string> more = wordsOf(other.excerpt);
      if (more.empty()) continue;
      queries.push_back(words[at] + " " + more[random() % more.size()]);
    } else {
      queries.push_back("\"" + words[at] + " " + words[at + 1] + "\"");
    }
  }
  return queries;
}

// `s` as XML text: &, < and > escaped as HTML escapes them, control bytes
// (which XML does not take) made blanks.
std::string xmlEscaped(const std::string& s) {
  std::string out;
  qelAppendHtmlEscaped(out, s.data(), s.size());
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') c = ' ';
  }
  return out;
}

// A server process of the bench: ended with SIGTERM and waited for when
// the object goes.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  void start(const std::string& program, const std::vector<std::string>& args) {
    pid_ = benchSpawnQuiet(program, args);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The load of `clients` threads that each searched until the time was up:
// their latencies in ms, the searches that failed.
Load loadOf(const std::vector<std::vector<double>>& latencies, std::uint64_t errors,
            Clock::time_point start) {
  Load load;
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  load.requests = all.size();
  load.errors = errors;
  load.qps = static_cast<double>(all.size()) / secondsSince(start);
  load.p50Ms = percentile(all, 0.5);
  load.p99Ms = percentile(all, 0.99);
  return load;
}

// ---- qelsearch through wrk -------------------------------------------------

// The wrk script: each request the next query of the file, each thread
// starting at its own place.
const char* kWrkScript = R"(
local queries = {}
for line in io.lines(os.getenv("QEL_QUERIES")) do queries[#queries + 1] = line end
local counter = 0
local threads = 0
function setup(thread)
  thread:set("offset", threads * 97)
  threads = threads + 1
end
function request()
  counter = counter + 1
  local q = queries[((counter + offset) % #queries) + 1]
  return wrk.format("GET", "/api/search?limit=10&q=" .. q)
end
)";

double wrkMs(const std::string& value) {
  const double v = std::atof(value.c_str());
  if (value.find("us") != std::string::npos) return v / 1000;
  if (value.find("ms") != std::string::npos) return v;
  if (value.find('s') != std::string::npos) return v * 1000;
  return v;
}

// wrk with `connections` keep-alive connections on `threads` threads.
Load wrkLoad(int port, const std::string& scriptPath, const std::string& queriesPath,
             int connections, int threads, double seconds) {
  Load load;
  const std::string command = "QEL_QUERIES=" + queriesPath + " wrk --latency -t" +
                              std::to_string(threads) + " -c" + std::to_string(connections) +
                              " -d" + std::to_string(static_cast<int>(seconds)) + "s -s " +
                              scriptPath + " http://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) {
    benchNote("search: wrk cannot be started");
    return load;
  }
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first == "Requests/sec:") {
      in >> load.qps;
    } else if (first == "50%") {
      std::string v;
      in >> v;
      load.p50Ms = wrkMs(v);
    } else if (first == "99%") {
      std::string v;
      in >> v;
      load.p99Ms = wrkMs(v);
    } else if (first == "Non-2xx") {
      std::string word;
      while (in >> word) {
        if (!word.empty() && word.back() != ':' &&
            std::isdigit(static_cast<unsigned char>(word[0]))) {
          load.errors += std::strtoull(word.c_str(), nullptr, 10);
        }
      }
    } else if (first == "Socket") {
      // "Socket errors: connect 0, read 0, write 0, timeout 0"
      std::string word;
      while (in >> word) {
        if (std::isdigit(static_cast<unsigned char>(word[0]))) {
          load.errors += std::strtoull(word.c_str(), nullptr, 10);
        }
      }
    } else if (std::isdigit(static_cast<unsigned char>(first.empty() ? 'x' : first[0])) &&
               std::string(line).find("requests in") != std::string::npos) {
      load.requests = std::strtoull(first.c_str(), nullptr, 10);
    }
  }
  if (::pclose(out) != 0) benchNote("search: wrk did not end well");
  return load;
}

// ---- the limit: the same searches in this process --------------------------

Load inProcessLoad(const std::string& indexName, const std::vector<std::string>& queries,
                   int threads, double seconds) {
  std::vector<std::vector<double>> latencies(threads);
  std::atomic<std::uint64_t> errors{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      QelIndexReader reader(qelFindTextIndex(indexName));
      std::size_t i = static_cast<std::size_t>(t) * 97;
      while (secondsSince(start) < seconds) {
        QelSearchQuery query;
        query.text = queries[i++ % queries.size()];
        query.limit = 10;
        const auto begin = Clock::now();
        try {
          (void)reader.search(query);
        } catch (const std::exception&) {
          ++errors;
        }
        latencies[t].push_back(secondsSince(begin) * 1e3);
      }
    });
  }
  for (auto& w : workers) w.join();
  return loadOf(latencies, errors, start);
}

// ---- the peer: Sphinx's searchd --------------------------------------------

class SphinxPeer {
 public:
  // Writes the documents as an xmlpipe2 source, indexes them with Sphinx's
  // indexer and starts searchd on a free port. ok() says whether it runs.
  SphinxPeer(const std::string& folder, const std::vector<Doc>& docs) : folder_(folder) {
    {
      std::ofstream xml(folder + "/docs.xml");
      xml << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sphinx:docset>\n<sphinx:schema>\n"
             "<sphinx:field name=\"title\"/>\n<sphinx:field name=\"content\"/>\n"
             "<sphinx:attr name=\"url\" type=\"string\"/>\n</sphinx:schema>\n";
      for (const Doc& d : docs) {
        xml << "<sphinx:document id=\"" << d.id << "\"><title>" << xmlEscaped(d.title)
            << "</title><content>" << xmlEscaped(d.text) << "</content><url>" << xmlEscaped(d.url)
            << "</url></sphinx:document>\n";
      }
      xml << "</sphinx:docset>\n";
    }
    port_ = benchBorrowPort();
    {
      std::ofstream conf(folder + "/sphinx.conf");
      conf << "source qel {\n  type = xmlpipe2\n  xmlpipe_command = cat " << folder
           << "/docs.xml\n}\n"
           << "index qel {\n  source = qel\n  path = " << folder
           << "/qel\n  morphology = stem_en\n  min_word_len = 1\n}\n"
           << "indexer {\n  mem_limit = 256M\n}\n"
           << "searchd {\n  listen = 127.0.0.1:" << port_ << ":mysql41\n  log = " << folder
           << "/searchd.log\n  pid_file = " << folder << "/searchd.pid\n  binlog_path =\n"
           << "  workers = threads\n  max_children = 64\n  read_timeout = 5\n}\n";
    }
    pid_t indexer =
        benchSpawnQuiet("/usr/bin/indexer", {"--config", folder + "/sphinx.conf", "--all"});
    int status = 0;
    if (indexer < 0 || ::waitpid(indexer, &status, 0) < 0 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      benchNote("search: Sphinx's indexer failed");
      return;
    }
    process_.start("/usr/bin/searchd", {"--config", folder + "/sphinx.conf", "--nodetach"});
    if (process_.pid() < 0) return;
    // Ready once it answers a query.
    const auto start = Clock::now();
    while (secondsSince(start) < 30) {
      MYSQL* c = connect();
      if (c != nullptr) {
        ::mysql_close(c);
        ok_ = true;
        return;
      }
      ::usleep(50000);
    }
    benchNote("search: searchd did not answer within 30 s");
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return process_.pid(); }

  MYSQL* connect() const {
    MYSQL* c = ::mysql_init(nullptr);
    if (c == nullptr) return nullptr;
    if (::mysql_real_connect(c, "127.0.0.1", "", "", nullptr, static_cast<unsigned>(port_), nullptr,
                             0) == nullptr) {
      ::mysql_close(c);
      return nullptr;
    }
    return c;
  }

 private:
  std::string folder_;
  int port_ = 0;
  ServerProcess process_;
  bool ok_ = false;
};

// One search of the peer: the ten best ids, then excerpts of the same
// excerpt text that qelsearch cuts its snippets from, the words marked.
bool sphinxSearch(MYSQL* c, const std::string& query,
                  const std::map<std::int32_t, const Doc*>& byId) {
  std::string escaped(query.size() * 2 + 1, '\0');
  escaped.resize(::mysql_real_escape_string(c, escaped.data(), query.data(), query.size()));
  const std::string select = "SELECT id FROM qel WHERE MATCH('" + escaped + "') LIMIT 10";
  if (::mysql_query(c, select.c_str()) != 0) return false;
  MYSQL_RES* rows = ::mysql_store_result(c);
  if (rows == nullptr) return false;
  std::vector<std::int32_t> ids;
  while (MYSQL_ROW row = ::mysql_fetch_row(rows)) ids.push_back(std::atoi(row[0]));
  ::mysql_free_result(rows);
  if (ids.empty()) return true;
  std::string call = "CALL SNIPPETS((";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto it = byId.find(ids[i]);
    const std::string& text = it == byId.end() ? std::string() : it->second->excerpt;
    std::string e(text.size() * 2 + 1, '\0');
    e.resize(::mysql_real_escape_string(c, e.data(), text.data(), text.size()));
    call += (i ? ",'" : "'") + e + "'";
  }
  call += "), 'qel', '" + escaped +
          "', '<mark>' AS before_match, '</mark>' AS after_match, 200 AS limit)";
  if (::mysql_query(c, call.c_str()) != 0) return false;
  rows = ::mysql_store_result(c);
  if (rows == nullptr) return false;
  while (::mysql_fetch_row(rows) != nullptr) {
  }
  ::mysql_free_result(rows);
  return true;
}

Load sphinxLoad(const SphinxPeer& peer, const std::vector<std::string>& queries,
                const std::vector<Doc>& docs, int clients, double seconds) {
  std::map<std::int32_t, const Doc*> byId;
  for (const Doc& d : docs) byId[d.id] = &d;
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<std::uint64_t> errors{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < clients; ++t) {
    workers.emplace_back([&, t] {
      ::mysql_thread_init();
      MYSQL* c = peer.connect();
      if (c == nullptr) {
        ++errors;
        ::mysql_thread_end();
        return;
      }
      std::size_t i = static_cast<std::size_t>(t) * 97;
      while (secondsSince(start) < seconds) {
        const auto begin = Clock::now();
        if (!sphinxSearch(c, queries[i++ % queries.size()], byId)) ++errors;
        latencies[t].push_back(secondsSince(begin) * 1e3);
      }
      ::mysql_close(c);
      ::mysql_thread_end();
    });
  }
  for (auto& w : workers) w.join();
  return loadOf(latencies, errors, start);
}

// ---- qelsearch, the process ------------------------------------------------

// qelsearch on the indexer's home, on a free port; waits until it answers
// (its metrics page).
class SearchService {
 public:
  explicit SearchService(const std::string& home) {
    port_ = benchBorrowPort();
    ::setenv("QEL_HOME", home.c_str(), 1);
    process_.start(std::string(QEL_BIN_DIR) + "/qelsearch", {"--port", std::to_string(port_)});
    const auto start = Clock::now();
    while (process_.pid() > 0 && secondsSince(start) < 30) {
      try {
        if (!benchScrapeMetrics(port_).empty()) {
          ok_ = true;
          return;
        }
      } catch (const QelException&) {
        // not listening yet
      }
      ::usleep(100000);
    }
    benchNote("search: qelsearch did not answer within 30 s");
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }

 private:
  int port_ = 0;
  ServerProcess process_;
  bool ok_ = false;
};

long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Crawls `folder` into the running indexer and waits until the store's
// every document is in the index's primary count.
bool crawlUntilSearchable(const BenchIndexer& indexer, const std::string& folder) {
  pid_t crawl = benchSpawnQuiet(std::string(QEL_BIN_DIR) + "/qelcollect",
                                {"crawl", folder, "--exclude", "_sources/**"});
  int status = 0;
  if (crawl < 0 || ::waitpid(crawl, &status, 0) < 0 || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    benchNote("search: qelcollect crawl failed");
    return false;
  }
  std::uint64_t expected = 0;
  {
    QelDocumentStore store(QelDocumentStore::pathFor("qelwebs"), QelDocumentStore::openExisting);
    expected = store.summary().documents;
  }
  const auto start = Clock::now();
  const std::string db = qelTextDatabaseFolder(indexer.home() + "/index/qelwebs");
  while (secondsSince(start) < 600) {
    try {
      if (qelFileExists(db) && Xapian::Database(db).get_doccount() >= expected) return true;
    } catch (const Xapian::Error&) {
      // being written: look again
    }
    ::usleep(100000);
  }
  benchNote("search: the index did not show every document within 600 s");
  return false;
}

void row(const char* figure, const char* unit, double value, const char* baseline, double base,
         const char* aim) {
  benchRow(figure, unit, value, baseline, base, aim);
}

}  // namespace

namespace {

void searchContenders(const BenchIndexer& indexer, const char* corpus);

void searchSection() {
  const char* given = std::getenv("QEL_BENCH_CORPUS");
  const std::string folder = given ? given : "/usr/share/doc/python3.11/html";
  if (!std::filesystem::is_directory(folder)) {
    benchNote(("search: no corpus at " + folder + " (scripts/deps.sh corpus installs it)").c_str());
    return;
  }
  for (const char* program : {"/usr/bin/wrk", "/usr/bin/searchd", "/usr/bin/indexer"}) {
    if (!qelFileExists(program)) {
      benchNote((std::string("search: no ") + program +
                 " (scripts/deps.sh bench installs wrk and sphinxsearch)")
                    .c_str());
      return;
    }
  }
  BenchIndexer indexer(1, 1, -1, "fsync", benchBorrowPort(), "text");
  if (!indexer.waitUntilScheduling(60)) benchNote("search: the indexer's scheduler did not start");
  ::setenv("QEL_HOME", indexer.home().c_str(), 1);
  if (!crawlUntilSearchable(indexer, folder)) return;
  searchContenders(indexer, "docs");
}

// Every contender on the index of the running `indexer` (its documents all
// searchable), the rows named after `corpus`.
void searchContenders(const BenchIndexer& indexer, const char* corpus) {
  ::setenv("QEL_HOME", indexer.home().c_str(), 1);
  const std::vector<Doc> docs = storedDocuments("qelwebs");
  const std::vector<std::string> queries = makeQueries(docs);
  const std::string temp = makeTempFolder();
  const std::string queriesPath = temp + "/queries.txt";
  const std::string scriptPath = temp + "/queries.lua";
  {
    std::ofstream q(queriesPath);
    for (const auto& query : queries) q << qelUrlEncode(query) << "\n";
    std::ofstream(scriptPath) << kWrkScript;
  }
  SphinxPeer sphinx(temp, docs);
  SearchService service(indexer.home());
  if (!service.ok() || !sphinx.ok()) return;

  Load ours, limit, peer;
  for (int round = 0; round < kRounds; ++round) {
    const Load o = wrkLoad(service.port(), scriptPath, queriesPath, kClients, 2, kLoadSeconds);
    const Load l = inProcessLoad("qelwebs", queries, 2, kLoadSeconds);
    const Load p = sphinxLoad(sphinx, queries, docs, kClients, kLoadSeconds);
    if (o.qps > ours.qps) ours = o;
    if (l.qps > limit.qps) limit = l;
    if (p.qps > peer.qps) peer = p;
  }
  const Load typing = wrkLoad(service.port(), scriptPath, queriesPath, 1, 1, kLoadSeconds);
  const Load crowd = wrkLoad(service.port(), scriptPath, queriesPath, 64, 2, kLoadSeconds);

  char note[256];
  std::snprintf(note, sizeof note,
                "search: %zu documents, %zu queries (one word, two words, phrases), %d rounds of "
                "%.0f s each, the best of each",
                docs.size(), queries.size(), kRounds, kLoadSeconds);
  benchNote(note);
  const std::string c = std::string(" (") + corpus + ")";
  auto named = [&](const char* figure) { return std::string(figure) + c; };
  row(named("qelsearch, 16 clients (wrk)").c_str(), "q/s", ours.qps, "Xapian in-process, 2 thr",
      limit.qps, ">= 0.8 x");
  row(named("qelsearch, 16 clients (wrk)").c_str(), "q/s", ours.qps, "Sphinx searchd, 16 clients",
      peer.qps, ">= 1.0 x");
  row(named("qelsearch p99, 16 clients").c_str(), "ms", ours.p99Ms, "Sphinx searchd p99",
      peer.p99Ms, "no higher");
  row(named("qelsearch p50, 16 clients").c_str(), "ms", ours.p50Ms, "Sphinx searchd p50",
      peer.p50Ms, "");
  row(named("as you type: one client p99").c_str(), "ms", typing.p99Ms, "Xapian in-process p99",
      limit.p99Ms, "<= 50 ms");
  row(named("64 clients: not 200").c_str(), "count", static_cast<double>(crowd.errors), "requests",
      static_cast<double>(crowd.requests), "0");
  row(named("qelsearch peak resident memory").c_str(), "MiB",
      static_cast<double>(peakResidentKiB(service.pid())) / 1024.0, "Sphinx searchd",
      static_cast<double>(peakResidentKiB(sphinx.pid())) / 1024.0, "");
  std::snprintf(note, sizeof note, "search: errors: qelsearch %llu, in-process %llu, Sphinx %llu",
                static_cast<unsigned long long>(ours.errors),
                static_cast<unsigned long long>(limit.errors),
                static_cast<unsigned long long>(peer.errors));
  benchNote(note);
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
}

}  // namespace

void benchSearch() {
  try {
    searchSection();
  } catch (const QelException& e) {
    benchNote(("search: " + e.report().str()).c_str());
  } catch (const std::exception& e) {
    benchNote((std::string("search: ") + e.what()).c_str());
  }
}

void benchSearchOn(const BenchIndexer& indexer, const char* corpus) {
  try {
    searchContenders(indexer, corpus);
  } catch (const QelException& e) {
    benchNote(("search: " + e.report().str()).c_str());
  } catch (const std::exception& e) {
    benchNote((std::string("search: ") + e.what()).c_str());
  }
}
