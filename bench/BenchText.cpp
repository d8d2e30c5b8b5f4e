// SPDX-License-Identifier: GPL-2.0-or-later
// The text index on a real documentation folder: a crawl into a running
// indexer with a text index until every stored document is searchable,
// beside Xapian's own omindex over the same folder (the peer) and a raw loop
// of the same HTML-to-text step and Xapian over the same documents in memory
// with one commit (the limit); search latency beside a plain Xapian query;
// the indexer's resident memory meanwhile. The folder is python3.11-doc's
// HTML (scripts/deps.sh corpus), or $QEL_BENCH_CORPUS. Runs on the bench's
// main thread only.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchIndexer.h"
#include "bench/BenchTable.h"
#include "bench/BenchTextRuns.h"
#include "collector/QelAnnouncer.h"
#include "collector/QelDocumentFiles.h"
#include "index/text/QelTextIndexAdmin.h"
#include "index/text/QelTextIndexLayout.h"
#include "index/text/QelXapianIndexEngine.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "search/QelIndexReader.h"
#include "store/QelDocumentStore.h"
#include "text/QelHtmlText.h"
#include "text/QelTextTerms.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

struct CorpusFile {
  std::string name;
  std::string contentType;
  std::string content;
};

// Every file below `folder` that the crawler stores (HTML and text), read
// whole, with the content type the crawler gives it.
std::vector<CorpusFile> readCorpus(const std::string& folder) {
  std::vector<CorpusFile> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    QelFile f(e.path().string(), QelFile::readOnly);
    std::string bytes = f.readAll();
    const std::string name = e.path().filename().string();
    const QelDocumentType type =
        qelDocumentType(name, std::string_view(bytes).substr(0, kTextSniffBytes), false);
    if (!type.document() || type.contentType == kPdfContentType) continue;
    files.push_back({e.path().string(), type.contentType, std::move(bytes)});
  }
  return files;
}

std::string makeTempFolder() {
  char tmpl[] = "/tmp/qelbench-text-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return made;
}

void removeFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The limit: each document turned into text as the engine does it and
// indexed by a term generator with the English stemmer into a fresh glass
// database, one commit at the end. Returns the seconds.
struct RawRun {
  double seconds = 0;
  double textSeconds = 0;     // of which turning the documents into text
  double commitSeconds = 0;   // of which the one commit at the end
  double slowestSeconds = 0;  // the slowest document, text and indexing
  std::string slowest;
};

RawRun rawLoop(const std::vector<CorpusFile>& files, const std::string& dbFolder) {
  RawRun r;
  const auto start = Clock::now();
  Xapian::WritableDatabase db(dbFolder, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
  Xapian::TermGenerator terms;
  terms.set_stemmer(Xapian::Stem("english"));
  terms.set_stemming_strategy(Xapian::TermGenerator::STEM_SOME);
  Xapian::docid id = 0;
  for (const auto& f : files) {
    const auto docStart = Clock::now();
    QelHtmlText text = qelHtmlText(f.content, f.contentType);
    r.textSeconds += secondsSince(docStart);
    Xapian::Document xd;
    terms.set_document(xd);
    qelGenerateTerms(terms, text);
    ++id;
    xd.add_boolean_term(qelTextIdTerm(static_cast<std::int32_t>(id)));
    xd.set_data(f.name);
    db.replace_document(id, xd);
    if (secondsSince(docStart) > r.slowestSeconds) {
      r.slowestSeconds = secondsSince(docStart);
      r.slowest = f.name;
    }
  }
  const auto commitStart = Clock::now();
  db.commit();
  db.close();
  r.commitSeconds = secondsSince(commitStart);
  r.seconds = secondsSince(start);
  return r;
}

// Waits for `pid`; true when it exited with status 0.
bool waitOk(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The peer: omindex over the folder into a fresh database, the whole
// process timed; what it indexed is the database's document count.
PeerRun omindex(const std::string& folder, const std::string& dbFolder) {
  PeerRun r;
  const auto start = Clock::now();
  pid_t pid = benchSpawnQuiet("/usr/bin/omindex", {"--db", dbFolder, "--url", "/", folder});
  if (pid < 0 || !waitOk(pid)) {
    benchNote("text: omindex failed");
    return r;
  }
  r.seconds = secondsSince(start);
  r.documents = Xapian::Database(dbFolder).get_doccount();
  return r;
}

// Ours: qelcollect crawl of the folder into a fresh indexer with a text
// index, from the crawl's start until the crawl ended and the index's status
// shows every document of the store in primary and nothing scheduled. The indexer is left running
// for what follows (search).
OursRun crawlUntilSearchable(BenchIndexer& indexer, const std::string& folder) {
  OursRun r;
  const auto start = Clock::now();
  pid_t crawl = benchSpawnQuiet(std::string(QEL_BIN_DIR) + "/qelcollect", {"crawl", folder});
  if (crawl < 0) return r;
  bool crawled = false;
  std::uint64_t expected = 0;
  while (secondsSince(start) < 600) {
    r.peakKiB = std::max(r.peakKiB, indexer.residentKiB());
    if (!crawled) {
      int status = 0;
      pid_t done = ::waitpid(crawl, &status, WNOHANG);
      if (done == crawl) {
        crawled = true;
        r.crawlSeconds = secondsSince(start);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          benchNote("text: qelcollect crawl failed");
          return r;
        }
        QelDocumentStore store(QelDocumentStore::pathFor("qelwebs"),
                               QelDocumentStore::openExisting);
        expected = store.summary().documents;
      }
    }
    try {
      QelIndexStatus s = QelTextIndexAdmin::statusFromDisk(QelString("qelwebs"));
      r.documents = s.primaryCount;
      if (crawled && s.primaryCount >= expected && s.scheduledCount == 0) {
        r.seconds = secondsSince(start);
        r.documents = expected;
        return r;
      }
    } catch (const QelException&) {
      // the database changed while it was read: read it again
    }
    ::usleep(10000);
  }
  if (!crawled) {
    ::kill(crawl, SIGKILL);
    ::waitpid(crawl, nullptr, 0);
  }
  benchNote("text: the index did not show every document within 600 s");
  return r;
}

namespace {

struct Range {
  double low = 0, high = 0;
  void add(double v) {
    if (low == 0 && high == 0) {
      low = high = v;
    } else {
      low = std::min(low, v);
      high = std::max(high, v);
    }
  }
};

std::string rangeText(const char* what, const Range& r, const char* unit) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %.1f-%.1f %s", what, r.low, r.high, unit);
  return text;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

std::vector<std::string> corpusWords(const std::string& dbFolder, std::size_t n) {
  Xapian::Database db(dbFolder);
  std::vector<std::string> all;
  for (auto t = db.allterms_begin(); t != db.allterms_end(); ++t) {
    const std::string term = *t;
    if (term.size() < 3) continue;
    if (!std::all_of(term.begin(), term.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      continue;
    }
    all.push_back(term);
  }
  std::vector<std::string> picked;
  if (all.empty()) return picked;
  const std::size_t step = std::max<std::size_t>(1, all.size() / n);
  for (std::size_t i = 0; i < all.size() && picked.size() < n; i += step) picked.push_back(all[i]);
  return picked;
}

namespace {

// A plain Xapian search: a reader, the query parser with the English
// stemmer, the ten best matches' ids.
std::size_t plainSearch(const std::string& dbFolder, const std::string& words) {
  Xapian::Database db(dbFolder);
  Xapian::QueryParser parser;
  parser.set_database(db);
  parser.set_stemmer(Xapian::Stem("english"));
  parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  Xapian::Enquire enquire(db);
  enquire.set_query(parser.parse_query(words));
  Xapian::MSet mset = enquire.get_mset(0, 10);
  std::size_t found = 0;
  for (auto m = mset.begin(); m != mset.end(); ++m) found += *m > 0 ? 1 : 0;
  return found;
}

struct SearchFigures {
  std::size_t queries = 0, hits = 0;
  double oursMs = 0, plainMs = 0, valuesMs = 0, snippetsMs = 0;
};

// The same plain search that also reads each match's URL and title, as a
// result page needs them, and with `snippets` cuts Xapian's snippet of the
// stored excerpt as ours does.
std::size_t plainSearchWithValues(const std::string& dbFolder, const std::string& words,
                                  bool snippets) {
  Xapian::Database db(dbFolder);
  Xapian::QueryParser parser;
  parser.set_database(db);
  parser.set_stemmer(Xapian::Stem("english"));
  parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  Xapian::Enquire enquire(db);
  enquire.set_query(parser.parse_query(words));
  Xapian::MSet mset = enquire.get_mset(0, 10);
  std::size_t bytes = 0;
  for (auto m = mset.begin(); m != mset.end(); ++m) {
    Xapian::Document doc = m.get_document();
    bytes += doc.get_value(0).size() + doc.get_value(1).size();
    if (snippets) {
      bytes +=
          mset.snippet(doc.get_value(2), 200, Xapian::Stem("english"),
                       Xapian::MSet::SNIPPET_BACKGROUND_MODEL | Xapian::MSet::SNIPPET_EXHAUSTIVE)
              .size();
    }
  }
  return bytes;
}

// Search p50 over the words: ours (QelIndexReader, snippets included)
// and the plain queries interleaved, one query each in turn.
SearchFigures benchSearch(const std::string& dbFolder) {
  const std::vector<std::string> words = corpusWords(dbFolder, 1000);
  std::vector<double> ours, plain, values, snippets;
  SearchFigures f;
  for (const auto& w : words) {
    auto start = Clock::now();
    // A reader per query, as plainSearch opens its database per query.
    QelIndexReader reader(qelFindTextIndex("qelwebs"));
    QelSearchQuery query;
    query.text = w;
    f.hits += reader.search(query).hits.size();
    ours.push_back(secondsSince(start) * 1e3);
    start = Clock::now();
    plainSearch(dbFolder, w);
    plain.push_back(secondsSince(start) * 1e3);
    start = Clock::now();
    plainSearchWithValues(dbFolder, w, false);
    values.push_back(secondsSince(start) * 1e3);
    start = Clock::now();
    plainSearchWithValues(dbFolder, w, true);
    snippets.push_back(secondsSince(start) * 1e3);
  }
  f.queries = words.size();
  f.oursMs = median(ours);
  f.plainMs = median(plain);
  f.valuesMs = median(values);
  f.snippetsMs = median(snippets);
  return f;
}

struct FreshnessFigures {
  std::uint64_t sent = 0, found = 0;
  double p50 = 0, p99 = 0, rate = 0;
  double slowestOkMs = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Freshness: new documents written to the store and announced, 10 every
// 50 ms (200 a second) for `seconds`, while a reader of the index looks
// every 5 ms for each announced one's own word; the time from the
// announcement's OK to the first look that finds it.
FreshnessFigures benchFreshness(int port, double seconds) {
  constexpr int kBatch = 10;
  constexpr double kBatchSeconds = 0.05;
  const std::size_t total = static_cast<std::size_t>(seconds / kBatchSeconds) * kBatch;
  auto okAt = std::make_unique<std::atomic<double>[]>(total);
  std::vector<double> foundAt(total, 0);
  for (std::size_t i = 0; i < total; ++i) okAt[i] = 0;
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> writing{true};
  const auto start = Clock::now();
  const std::string dbFolder = QelTextIndexAdmin::databaseFolder(QelString("qelwebs"));
  std::thread searcher([&] {
    Xapian::Database db(dbFolder);
    std::size_t firstMissing = 0;
    double lastNew = secondsSince(start);
    while (firstMissing < total) {
      ::usleep(5000);
      const std::size_t upTo = sent.load();
      if (!writing && secondsSince(start) - std::max(lastNew, seconds) > 10) break;  // never came
      try {
        db.reopen();
        const double now = secondsSince(start);
        for (std::size_t i = firstMissing; i < upTo; ++i) {
          if (foundAt[i] != 0) continue;
          if (db.term_exists("qelfresh" + std::to_string(i))) {
            foundAt[i] = now;
            lastNew = now;
          }
        }
      } catch (const Xapian::DatabaseModifiedError&) {
        continue;  // read again at the next look
      }
      while (firstMissing < upTo && foundAt[firstMissing] != 0) ++firstMissing;
    }
  });
  FreshnessFigures f;
  {
    QelDocumentStore store(QelDocumentStore::pathFor("qelwebs"), QelDocumentStore::openOrCreate);
    QelAnnouncer announcer("127.0.0.1", [port] { return static_cast<long>(port); });
    for (std::size_t next = 0; next < total; next += kBatch) {
      const double due = static_cast<double>(next / kBatch) * kBatchSeconds;
      const double wait = due - secondsSince(start);
      if (wait > 0) ::usleep(static_cast<useconds_t>(wait * 1e6));
      const auto batchStart = Clock::now();
      {
        QelDocumentStore::Transaction t(store);
        for (std::size_t i = next; i < next + kBatch; ++i) {
          QelDocument doc;
          doc.url = "file:///fresh/" + std::to_string(i) + ".html";
          doc.contentType = "text/html";
          doc.content = "<html><head><title>probe " + std::to_string(i) +
                        "</title></head><body><p>qelfresh" + std::to_string(i) +
                        " a new page</p></body></html>";
          store.put(doc);
        }
        t.commit();
      }
      announcer.announce(store);
      if (announcer.failed()) {
        benchNote(("text: announcing failed: " + announcer.failure()).c_str());
        break;
      }
      const double ok = secondsSince(start);
      f.slowestOkMs = std::max(f.slowestOkMs, secondsSince(batchStart) * 1e3);
      for (std::size_t i = next; i < next + kBatch; ++i) okAt[i] = ok;
      sent = next + kBatch;
    }
    f.rate = static_cast<double>(sent.load()) / secondsSince(start);
  }
  writing = false;
  searcher.join();
  std::vector<double> latencies;
  for (std::size_t i = 0; i < sent.load(); ++i) {
    if (foundAt[i] != 0) latencies.push_back(foundAt[i] - okAt[i]);
  }
  f.sent = sent.load();
  f.found = latencies.size();
  f.p50 = percentile(latencies, 0.5);
  f.p99 = percentile(latencies, 0.99);
  return f;
}

}  // namespace

void benchText() {
  const char* given = std::getenv("QEL_BENCH_CORPUS");
  const std::string folder = given ? given : "/usr/share/doc/python3.11/html";
  if (!std::filesystem::is_directory(folder)) {
    benchNote(("text: no corpus at " + folder + " (scripts/deps.sh corpus installs it)").c_str());
    return;
  }
  const bool haveOmindex = qelFileExists("/usr/bin/omindex");
  if (!haveOmindex) benchNote("text: no omindex (scripts/deps.sh bench installs xapian-omega)");
  const std::vector<CorpusFile> files = readCorpus(folder);
  const int runs = 3;
  Range rawRate, peerRate, oursRate, memory, rawSeconds, rawText, crawlSeconds, oursSeconds;
  double rawBest = 0, peerBest = 0, oursBest = 0;
  std::uint64_t peerDocuments = 0, oursDocuments = 0;
  long peakKiB = 0;
  SearchFigures search;
  RawRun slowestRaw;
  std::uint64_t rawWords = 0, peerWords = 0, oursWords = 0;  // words indexed, in all
  FreshnessFigures fresh;
  for (int run = 0; run < runs; ++run) {
    const std::string temp = makeTempFolder();
    const RawRun rr = rawLoop(files, temp + "/raw");
    const double raw = static_cast<double>(files.size()) / rr.seconds;
    rawWords = Xapian::Database(temp + "/raw").get_total_length();
    rawText.add(rr.textSeconds);
    rawSeconds.add(rr.seconds);
    slowestRaw = rr;
    rawRate.add(raw);
    rawBest = std::max(rawBest, raw);
    if (haveOmindex) {
      PeerRun p = omindex(folder, temp + "/omindex");
      if (p.seconds > 0) {
        const double rate = static_cast<double>(p.documents) / p.seconds;
        peerRate.add(rate);
        peerBest = std::max(peerBest, rate);
        peerDocuments = p.documents;
        peerWords = Xapian::Database(temp + "/omindex").get_total_length();
      }
    }
    removeFolder(temp);
    BenchIndexer indexer(5, 1, -1, "fsync", benchBorrowPort(), "text");
    if (!indexer.waitUntilScheduling(60))
      benchNote("text: the scheduler did not begin within 60 s");
    OursRun o = crawlUntilSearchable(indexer, folder);
    if (o.seconds > 0) {
      const double rate = static_cast<double>(o.documents) / o.seconds;
      oursRate.add(rate);
      crawlSeconds.add(o.crawlSeconds);
      oursSeconds.add(o.seconds);
      oursBest = std::max(oursBest, rate);
      oursDocuments = o.documents;
    }
    memory.add(static_cast<double>(o.peakKiB) / 1024.0);
    peakKiB = std::max(peakKiB, o.peakKiB);
    if (o.seconds > 0) {
      oursWords = Xapian::Database(QelTextIndexAdmin::databaseFolder(QelString("qelwebs")))
                      .get_total_length();
    }
    if (run == runs - 1 && o.seconds > 0) {
      search = benchSearch(QelTextIndexAdmin::databaseFolder(QelString("qelwebs")));
      fresh = benchFreshness(indexer.port(), 10);
    }
  }
  char note[400];
  std::snprintf(note, sizeof note,
                "text: %s; the raw loop indexed the %zu HTML and text files the crawler takes, "
                "omindex %llu, ours %llu (the store's documents); best of %d runs",
                folder.c_str(), files.size(), static_cast<unsigned long long>(peerDocuments),
                static_cast<unsigned long long>(oursDocuments), runs);
  benchNote(note);
  benchNote((rangeText("ranges: ours", oursRate, "docs/s") + ", " +
             rangeText("omindex", peerRate, "docs/s") + ", " +
             rangeText("raw loop", rawRate, "docs/s") + ", " +
             rangeText("indexer RSS", memory, "MiB"))
                .c_str());
  benchNote((rangeText("ours: crawl ended after", crawlSeconds, "s") + ", " +
             rangeText("all searchable after", oursSeconds, "s") + "; " +
             rangeText("raw loop", rawSeconds, "s") + ", " +
             rangeText("of which HTML to text", rawText, "s"))
                .c_str());
  std::snprintf(note, sizeof note,
                "last raw loop: %.1f s, of which the commit %.1f s; its slowest document: %s, "
                "%.2f s",
                slowestRaw.seconds, slowestRaw.commitSeconds, slowestRaw.slowest.c_str(),
                slowestRaw.slowestSeconds);
  benchNote(note);
  std::snprintf(note, sizeof note, "words indexed: ours %.1f M, omindex %.1f M, raw loop %.1f M",
                static_cast<double>(oursWords) / 1e6, static_cast<double>(peerWords) / 1e6,
                static_cast<double>(rawWords) / 1e6);
  benchNote(note);
  benchRow("crawl until all searchable (interval 1 s)", "docs/s", oursBest, "omindex, same folder",
           peerBest, ">= 1.5");
  benchRow("crawl until all searchable (interval 1 s)", "docs/s", oursBest,
           "raw libxml2+Xapian, 1 commit", rawBest, ">= 0.7");
  benchRow("indexer resident memory while indexing", "MiB", static_cast<double>(peakKiB) / 1024.0,
           "aim", 256.0, "<= 1.0");
  if (search.queries > 0) {
    std::snprintf(note, sizeof note,
                  "search: %zu one-word queries of the index's own words, %zu hits in all; "
                  "every query opens its reader; ours makes snippets of the ten best",
                  search.queries, search.hits);
    benchNote(note);
    benchRow("search p50, QelIndexReader", "ms", search.oursMs, "plain Enquire, top 10 ids",
             search.plainMs, "");
    benchRow("search p50, QelIndexReader", "ms", search.oursMs, "plain Enquire + url, title",
             search.valuesMs, "");
    benchRow("search p50, QelIndexReader", "ms", search.oursMs, "the same + Xapian snippets",
             search.snippetsMs, "");
  }
  if (fresh.sent > 0) {
    std::snprintf(note, sizeof note,
                  "freshness: %llu new documents at %.0f a second (10 a transaction), %llu "
                  "found; looked for every 5 ms in a reader of the index; slowest OK %.1f ms",
                  static_cast<unsigned long long>(fresh.sent), fresh.rate,
                  static_cast<unsigned long long>(fresh.found), fresh.slowestOkMs);
    benchNote(note);
    benchRow("freshness p50, OK to found (interval 1 s)", "s", fresh.p50, "aim", 1.0, "<= 1.0");
    benchRow("freshness p99, OK to found (interval 1 s)", "s", fresh.p99, "aim", 2.0, "<= 1.0");
  }
}
