// SPDX-License-Identifier: GPL-2.0-or-later
// The shards section: what spreading a text index over shards buys and
// costs. Crawl-to-searchable of the documentation corpus with 1, 2 and 4
// shards beside omindex over the same folder (the indexer already
// running); the same top 10 from 1 and from N shards for a table of
// queries; and a search over 4 shards served by xapian-tcpsrv on loopback
// beside the same 4 shards opened locally (queries interleaved, one
// thread). Run by the bench's one thread.
#include <signal.h>
#include <sys/wait.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchIndexer.h"
#include "bench/BenchTable.h"
#include "bench/BenchTextRuns.h"
#include "index/text/QelTextShards.h"
#include "kernel/os/QelFile.h"
#include "search/QelIndexReader.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The top 10 of each query, as URLs with their percents.
using TopTens = std::vector<std::vector<std::string>>;

TopTens topTens(const std::vector<std::string>& queries) {
  QelIndexReader reader(qelFindTextIndex("qelwebs"));
  TopTens out;
  for (const std::string& q : queries) {
    std::vector<std::string> hits;
    for (const QelSearchHitOut& h : reader.search({q, 0, 10}).hits) {
      hits.push_back(h.url + " " + std::to_string(h.percent));
    }
    out.push_back(hits);
  }
  return out;
}

struct RemoteFigures {
  double localP50 = 0, localP99 = 0, remoteP50 = 0, remoteP99 = 0;
  double localQps = 0, remoteQps = 0;
  std::size_t queries = 0;
  bool sameHits = true;
};

// Ends the servers with SIGKILL: xapian-tcpsrv answers SIGTERM by sending
// SIGTERM to its whole process group, which is ours.
void stopServers(const std::vector<pid_t>& servers) {
  for (pid_t p : servers) {
    if (p <= 0) continue;
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

// The 4 shards of the running indexer's index served by xapian-tcpsrv, one
// server each, against the same shards opened locally: each query through
// a QelIndexReader of each in turn.
RemoteFigures remoteAgainstLocal(const std::vector<std::string>& words, unsigned shards) {
  RemoteFigures f;
  const QelIndexSource local = qelFindTextIndex("qelwebs");
  QelIndexSource remote = local;
  remote.folder = local.folder + "/no-local-shards";  // none: the remote ones alone
  remote.remoteTimeoutMs = 5000;
  std::vector<pid_t> servers;
  for (unsigned s = 0; s < shards; ++s) {
    const int port = benchBorrowPort();
    // -1 when it cannot start: then it never answers, and is said.
    servers.push_back(benchSpawnQuiet("/usr/bin/xapian-tcpsrv",
                                      {"--interface", "127.0.0.1", "--port", std::to_string(port),
                                       qelTextShardFolder(local.folder, s)}));
    QelShardAddress a;
    a.text = "tcp://127.0.0.1:" + std::to_string(port);
    a.host = "127.0.0.1";
    a.port = static_cast<std::uint16_t>(port);
    remote.remoteShards.push_back(a);
  }
  // Until every server answers.
  const auto start = Clock::now();
  for (const QelShardAddress& a : remote.remoteShards) {
    for (;;) {
      try {
        Xapian::Remote::open(a.host, a.port, 1000, 1000);
        break;
      } catch (const Xapian::Error&) {
        if (secondsSince(start) > 20) {
          benchNote("shards: xapian-tcpsrv did not answer within 20 s");
          stopServers(servers);
          return f;
        }
        ::usleep(50000);
      }
    }
  }
  std::vector<double> l, r;
  double lTotal = 0, rTotal = 0;
  {
    QelIndexReader localReader(local);
    QelIndexReader remoteReader(remote);
    for (const std::string& w : words) {
      auto t = Clock::now();
      const QelSearchAnswer a = localReader.search({w, 0, 10});
      l.push_back(secondsSince(t) * 1e3);
      lTotal += l.back();
      t = Clock::now();
      const QelSearchAnswer b = remoteReader.search({w, 0, 10});
      r.push_back(secondsSince(t) * 1e3);
      rTotal += r.back();
      if (!b.missingShards.empty() || a.hits.size() != b.hits.size()) f.sameHits = false;
      for (std::size_t i = 0; f.sameHits && i < a.hits.size(); ++i) {
        if (a.hits[i].url != b.hits[i].url) f.sameHits = false;
      }
    }
  }  // the readers' connections closed: the servers' connection processes end
  stopServers(servers);
  f.queries = words.size();
  f.localP50 = percentile(l, 0.5);
  f.localP99 = percentile(l, 0.99);
  f.remoteP50 = percentile(r, 0.5);
  f.remoteP99 = percentile(r, 0.99);
  f.localQps = static_cast<double>(words.size()) / (lTotal / 1e3);
  f.remoteQps = static_cast<double>(words.size()) / (rTotal / 1e3);
  return f;
}

}  // namespace

void benchShards() {
  const char* given = std::getenv("QEL_BENCH_CORPUS");
  const std::string folder = given ? given : "/usr/share/doc/python3.11/html";
  if (!std::filesystem::is_directory(folder)) {
    benchNote(("shards: no corpus at " + folder + " (scripts/deps.sh corpus installs it)").c_str());
    return;
  }
  if (!qelFileExists("/usr/bin/omindex")) {
    benchNote("shards: no omindex (scripts/deps.sh bench installs xapian-omega)");
    return;
  }
  const int runs = 2;
  const unsigned shardCounts[] = {1, 2, 4};
  std::map<unsigned, double> best;  // docs/s, the best of the runs
  double peerBest = 0;
  std::vector<std::string> queries;
  std::map<unsigned, TopTens> tops;
  RemoteFigures remote;
  for (int run = 0; run < runs; ++run) {
    // The peer and each shard count in turn, so that a slower spell of the
    // machine touches them alike.
    char tmpl[] = "/tmp/qelbench-omindex-XXXXXX";
    const std::string temp = ::mkdtemp(tmpl);
    const PeerRun p = omindex(folder, temp + "/db");
    std::error_code ignored;
    std::filesystem::remove_all(temp, ignored);
    if (p.seconds > 0) peerBest = std::max(peerBest, static_cast<double>(p.documents) / p.seconds);
    for (unsigned shards : shardCounts) {
      BenchIndexer indexer(5, 1, -1, "fsync", benchBorrowPort(), "text", shards);
      if (!indexer.waitUntilScheduling(60)) {
        benchNote("shards: the scheduler did not begin within 60 s");
      }
      const OursRun o = crawlUntilSearchable(indexer, folder);
      if (o.seconds <= 0) continue;
      best[shards] = std::max(best[shards], static_cast<double>(o.documents) / o.seconds);
      if (run != runs - 1) continue;
      const std::string home = indexer.home() + "/index/qelwebs";
      if (queries.empty()) {
        queries = corpusWords(qelTextShardFolder(home, 0), 40);
        for (const char* q :
             {"list comprehension", "\"regular expression\"", "socket OR thread", "import -module",
              "unicode*", "file AND NOT directory", "+async await", "dictionary keys values"}) {
          queries.push_back(q);
        }
      }
      tops[shards] = topTens(queries);
      if (shards == 4 && qelFileExists("/usr/bin/xapian-tcpsrv")) {
        remote = remoteAgainstLocal(corpusWords(qelTextShardFolder(home, 0), 500), shards);
      }
    }
  }
  char name[96];
  for (unsigned shards : shardCounts) {
    std::snprintf(name, sizeof name, "crawl until all searchable, %u shard%s", shards,
                  shards == 1 ? "" : "s");
    benchRow(name, "docs/s", best[shards], "omindex, same folder", peerBest, ">= 1.5 x (2 shards)");
  }
  for (unsigned shards : {2u, 4u}) {
    if (!tops.count(1) || !tops.count(shards)) continue;
    std::size_t same = 0;
    std::string differ;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      if (tops[1][i] == tops[shards][i]) {
        ++same;
        continue;
      }
      // Where the two lists part: rank, and the hit of each.
      std::size_t k = 0;
      while (k < tops[1][i].size() && k < tops[shards][i].size() &&
             tops[1][i][k] == tops[shards][i][k]) {
        ++k;
      }
      auto at = [&](const std::vector<std::string>& v) { return k < v.size() ? v[k] : "-"; };
      differ += " \"" + queries[i] + "\" from rank " + std::to_string(k + 1) + ": " +
                at(tops[1][i]) + " / " + at(tops[shards][i]) + ";";
    }
    if (!differ.empty()) {
      benchNote(("shards: top 10s of 1 and " + std::to_string(shards) + " shards differ:" + differ)
                    .c_str());
    }
    std::snprintf(name, sizeof name, "same top 10 (urls, order, percents), %u shards", shards);
    benchRow(name, "queries", static_cast<double>(same), "queries in all",
             static_cast<double>(queries.size()), "all");
  }
  if (remote.queries > 0) {
    benchRow("search p50, 4 remote shards (xapian-tcpsrv)", "ms", remote.remoteP50,
             "the same 4 shards local", remote.localP50, "-");
    benchRow("search p99, 4 remote shards (xapian-tcpsrv)", "ms", remote.remoteP99,
             "the same 4 shards local", remote.localP99, "-");
    benchRow("searches/s one thread, 4 remote shards", "q/s", remote.remoteQps,
             "the same 4 shards local", remote.localQps, "-");
    std::snprintf(name, sizeof name, "shards: %zu queries, one thread, interleaved; %s",
                  remote.queries,
                  remote.sameHits ? "the same top 10 from both" : "the top 10s differ");
    benchNote(name);
  }
}
