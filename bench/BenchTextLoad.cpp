// SPDX-License-Identifier: GPL-2.0-or-later
// The text index under load: 100,000 pages cut from a real documentation
// folder are stored in the webspace's document store and announced to a
// running indexer with a text index as fast as it acknowledges them, while
// a probe collector sends one record at a time and times each OK, and the
// indexer's resident memory is sampled every 100 ms until every page is
// searchable. Baselines from the same run: the same probe against the same
// indexer while it is idle, that indexer's resident memory before the
// load, and a raw append + fdatasync beside the journal at the same time
// as the probe (the disk's part of an OK). The folder is python3.11-doc's
// HTML (scripts/deps.sh corpus), or $QEL_BENCH_CORPUS. The load runs once
// for each shard count in $QEL_BENCH_TEXTLOAD_SHARDS (default "1,2"), the
// same pages each time, and the runs with more shards are set beside the
// one with a single shard. Threads of the bench: the main thread writes and
// announces, one thread probes, one syncs, one samples; none is pinned.
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchIndexer.h"
#include "bench/BenchTable.h"
#include "collector/QelAnnouncer.h"
#include "collector/QelCollectorClient.h"
#include "index/QelIndexFiles.h"
#include "index/text/QelTextIndexAdmin.h"
#include "index/text/QelTextShards.h"
#include "index/text/QelXapianIndexEngine.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "kernel/os/QelOsProcess.h"
#include "search/QelHighlighter.h"
#include "store/QelDocumentStore.h"
#include "text/QelHtmlText.h"
#include "wire/QelCollectorRecord.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDocuments = 100000;
constexpr std::size_t kTransaction = 2000;  // documents per store transaction
constexpr std::size_t kPieceLow = 1024;     // a page's text: 1 to 6 KiB
constexpr std::size_t kPieceHigh = 6 * 1024;
constexpr double kProbeGapSeconds = 0.010;  // between one probe's OK and its next record
constexpr std::size_t kIdleProbes = 500;
constexpr double kSampleSeconds = 0.100;
constexpr double kGiveUpSeconds = 900;

double secondsSince(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The visible text of every HTML page below `folder`, one after another,
// blank-line separated.
std::string corpusText(const std::string& folder) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string ext = e.path().extension().string();
    if (ext != ".html" && ext != ".htm") continue;
    QelFile f(e.path().string(), QelFile::readOnly);
    QelHtmlText text = qelHtmlText(f.readAll(), "text/html");
    all += text.body;
    all += "\n\n";
  }
  return all;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  qelAppendHtmlEscaped(out, text.data(), text.size());
  return out;
}

// Cuts the corpus's text into pages of 1-6 KiB of text at blanks, going
// round it again and again; the sizes are random (a fixed seed), so a
// second round cuts elsewhere and every page differs.
class PageMaker {
 public:
  explicit PageMaker(const std::string& text) : text_(text), random_(16) {}

  QelDocument next() {
    std::uniform_int_distribution<std::size_t> size(kPieceLow, kPieceHigh);
    if (at_ + kPieceHigh >= text_.size()) at_ = 0;
    std::size_t from = text_.find_first_of(" \n", at_);
    from = from == std::string::npos ? 0 : from + 1;
    std::size_t to = text_.find_first_of(" \n", std::min(text_.size(), from + size(random_)));
    if (to == std::string::npos) to = text_.size();
    at_ = to;
    const std::string_view piece(text_.data() + from, to - from);
    ++made_;
    // The first words make the title; a blank line begins a paragraph.
    std::size_t titleEnd = piece.size();
    for (std::size_t i = 0, words = 0; i < piece.size(); ++i) {
      if (piece[i] == '\n' || (piece[i] == ' ' && ++words == 8)) {
        titleEnd = i;
        break;
      }
    }
    QelDocument doc;
    doc.url = "https://docs.example.org/load/" + std::to_string(made_) + ".html";
    doc.contentType = "text/html";
    doc.content = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                  escapeHtml(piece.substr(0, titleEnd)) + " (page " + std::to_string(made_) +
                  ")</title></head>\n<body><p>";
    std::size_t p = 0;
    while (p < piece.size()) {
      std::size_t blank = piece.find("\n\n", p);
      if (blank == std::string::npos) blank = piece.size();
      doc.content += escapeHtml(piece.substr(p, blank - p));
      if (blank < piece.size()) doc.content += "</p>\n<p>";
      p = blank + 2;
    }
    doc.content += "</p></body></html>\n";
    bytes_ += doc.content.size();
    return doc;
  }

  double averageBytes() const {
    return made_ ? static_cast<double>(bytes_) / static_cast<double>(made_) : 0;
  }

 private:
  const std::string& text_;
  std::mt19937_64 random_;
  std::size_t at_ = 0;
  std::size_t made_ = 0;
  std::uint64_t bytes_ = 0;
};

// One timed action after another, kProbeGapSeconds apart, while `goOn`:
// each one's time in ms and when it began.
struct ProbeRun {
  std::vector<double> okMs;
  std::vector<double> sentAt;  // seconds since `from`, one per action
  std::string failure;
};

ProbeRun paced(Clock::time_point from, const std::function<bool()>& goOn,
               const std::function<void()>& action) {
  ProbeRun r;
  try {
    while (goOn()) {
      const auto start = Clock::now();
      action();
      r.okMs.push_back(secondsSince(start) * 1e3);
      r.sentAt.push_back(std::chrono::duration<double>(start - from).count());
      sleepSeconds(kProbeGapSeconds);
    }
  } catch (const QelException& e) {
    r.failure = e.text();
  }
  return r;
}

// The probe: a collector of its own connection that sends one record
// asking for its OK and waits for it; it announces `id` (a stored page) as
// changed each time.
ProbeRun probe(int port, std::int32_t id, Clock::time_point from,
               const std::function<bool()>& goOn) {
  try {
    QelCollectorClient client("127.0.0.1", port);
    return paced(from, goOn, [&] { client.send(id, kKindChanged, true, 30); });
  } catch (const QelException& e) {
    ProbeRun r;
    r.failure = e.text();
    return r;
  }
}

// The disk's part of a durable OK: 8 bytes appended to a file in `folder`
// (the filesystem of the indexer's journal) and fdatasync'ed, as the
// journal does for an acknowledged record, on the probe's pace.
ProbeRun rawSyncs(const std::string& folder, Clock::time_point from,
                  const std::function<bool()>& goOn) {
  try {
    QelFile f(folder + "/sync-baseline", QelFile::createTruncate);
    std::uint64_t at = 0;
    const char bytes[8] = {'q', 'e', 'l', 's', 'y', 'n', 'c', '\n'};
    return paced(from, goOn, [&] {
      f.writeAt(bytes, sizeof bytes, at);
      f.syncData();
      at += sizeof bytes;
    });
  } catch (const QelException& e) {
    ProbeRun r;
    r.failure = e.text();
    return r;
  }
}

struct Percentiles {
  double p50 = 0, p99 = 0, slowest = 0;
  double slowestAt = 0;  // when its record was sent
  std::size_t count = 0, over10 = 0, over50 = 0, over100 = 0;
};

Percentiles percentiles(const ProbeRun& r) {
  Percentiles p;
  if (r.okMs.empty()) return p;
  p.p50 = qelPercentile(r.okMs, 50);
  p.p99 = qelPercentile(r.okMs, 99);
  const auto slowest = std::max_element(r.okMs.begin(), r.okMs.end());
  p.slowest = *slowest;
  p.slowestAt = r.sentAt[static_cast<std::size_t>(slowest - r.okMs.begin())];
  p.count = r.okMs.size();
  for (double ms : r.okMs) {
    p.over10 += ms > 10 ? 1 : 0;
    p.over50 += ms > 50 ? 1 : 0;
    p.over100 += ms > 100 ? 1 : 0;
  }
  return p;
}

// How many of `a`'s actions over `aMs` overlap in time one of `b`'s over
// `bMs`.
std::size_t overlapping(const ProbeRun& a, const ProbeRun& b, double aMs, double bMs) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.okMs.size(); ++i) {
    if (a.okMs[i] <= aMs) continue;
    const double from = a.sentAt[i], to = from + a.okMs[i] / 1e3;
    for (std::size_t j = 0; j < b.okMs.size(); ++j) {
      if (b.okMs[j] > bMs && b.sentAt[j] < to && b.sentAt[j] + b.okMs[j] / 1e3 > from) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// Bytes process `pid` has caused to be written to storage so far (its
// write_bytes in /proc), or -1.
long long writtenBytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return -1;
}

// The size of every file below `folder`.
std::uint64_t folderBytes(const std::string& folder) {
  std::uint64_t bytes = 0;
  std::error_code ignored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ignored)) {
    if (e.is_regular_file(ignored)) bytes += e.file_size(ignored);
  }
  return bytes;
}

// What the database says of itself: its revision (one per commit).
std::uint64_t databaseRevision(const std::string& folder) {
  try {
    return Xapian::Database(folder).get_revision();
  } catch (const Xapian::Error&) {
    return 0;
  }
}

// What the sampler saw of the indexer every kSampleSeconds.
struct Samples {
  long peakRssKiB = 0;  // the largest VmRSS sampled
  long hwmKiB = 0;      // VmHWM at the end: the peak since the process began
  long lastRssKiB = 0;  // when every page was searchable
  double peakAtSeconds = 0;
  double searchableSeconds = 0;  // from the first page stored until all were searchable
  std::uint32_t primary = 0;
  std::size_t count = 0;
  long long writtenBytes = 0;  // by the indexer meanwhile
};

// What one load measured, to be set beside another shard count's.
struct LoadFigures {
  double searchableSeconds = 0;  // 0: not all were searchable
  double slowestOkMs = 0, p99OkMs = 0;
  double peakMiB = 0;
};

// ", N shards" after a row's name, nothing for one shard: the rows of
// a single shard keep the names they always had.
std::string shardsSuffix(unsigned shards) {
  return shards == 1 ? std::string() : ", " + std::to_string(shards) + " shards";
}

// The revisions of the index's shards, summed (one per commit each).
std::uint64_t shardRevisions(const std::string& indexFolder, unsigned shards) {
  std::uint64_t sum = 0;
  for (unsigned s = 0; s < shards; ++s) sum += databaseRevision(qelTextShardFolder(indexFolder, s));
  return sum;
}

std::uint64_t shardBytes(const std::string& indexFolder, unsigned shards) {
  std::uint64_t sum = 0;
  for (unsigned s = 0; s < shards; ++s) sum += folderBytes(qelTextShardFolder(indexFolder, s));
  return sum;
}

// The shard counts to load with: $QEL_BENCH_TEXTLOAD_SHARDS, "1,2" when
// it is not set; counts outside 1..64 are left out with a note.
std::vector<unsigned> shardCounts() {
  const char* given = std::getenv("QEL_BENCH_TEXTLOAD_SHARDS");
  const std::string list = given ? given : "1,2";
  std::vector<unsigned> counts;
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const std::string item = list.substr(at, comma - at);
    char* end = nullptr;
    const unsigned long n = std::strtoul(item.c_str(), &end, 10);
    if (!item.empty() && *end == '\0' && n >= 1 && n <= 64) {
      counts.push_back(static_cast<unsigned>(n));
    } else {
      benchNote(("textload: QEL_BENCH_TEXTLOAD_SHARDS: \"" + item +
                 "\" is not a shard count (1 to 64); left out")
                    .c_str());
    }
    at = comma + 1;
  }
  return counts;
}

// One load of kDocuments pages into a fresh indexer whose text index has
// `shards` shards; its notes and rows printed. With `thenSearch`, the
// search section's contenders run on the loaded index afterwards.
LoadFigures loadOnce(const std::string& folder, const std::string& text, unsigned shards,
                     bool thenSearch) {
  LoadFigures figures;
  const std::string suffix = shardsSuffix(shards);
  const int metricsPort = benchBorrowPort();
  BenchIndexer indexer(5, 1, -1, "fsync", metricsPort, "text", shards);
  if (!indexer.waitUntilScheduling(60)) {
    benchNote("textload: the scheduler did not begin within 60 s");
  }
  const int port = indexer.port();
  const QelString index("qelwebs");
  QelDocumentStore store(QelDocumentStore::pathFor("qelwebs"), QelDocumentStore::openOrCreate);
  QelAnnouncer announcer("127.0.0.1", [port] { return static_cast<long>(port); });
  PageMaker pages(text);

  // The probe's page: stored and indexed before anything is measured.
  std::int32_t probeId = 0;
  try {
    probeId = store.put(pages.next()).id;
    announcer.announce(store);
  } catch (const QelException& e) {
    benchNote((std::string("textload: the probe's page: ") + e.text()).c_str());
    return figures;
  }
  if (announcer.failed()) {
    benchNote(("textload: announcing failed: " + announcer.failure()).c_str());
    return figures;
  }
  for (int i = 0; i < 600; ++i) {
    try {
      if (QelTextIndexAdmin::statusFromDisk(index).primaryCount >= 1) break;
    } catch (const QelException&) {
    }
    sleepSeconds(0.1);
  }

  // Baselines: the idle indexer's memory, and the probe against it.
  const long idleRssKiB = indexer.residentKiB();
  std::size_t idleSent = 0;
  std::atomic<bool> idleDone{false};
  ProbeRun idleSyncs;
  const auto idleStart = Clock::now();
  std::thread idleSyncer(
      [&] { idleSyncs = rawSyncs(indexer.home(), idleStart, [&] { return !idleDone.load(); }); });
  const ProbeRun idle = probe(port, probeId, idleStart, [&] { return idleSent++ < kIdleProbes; });
  idleDone = true;
  idleSyncer.join();

  // The load.
  std::atomic<bool> searchable{false};  // set by the sampler when it ends
  std::atomic<bool> abandoned{false};   // the load failed
  std::atomic<std::size_t> stored{0};   // the store's pages once all were stored
  Samples samples;
  const std::string indexFolder = qelIndexFolder(index);
  const std::uint64_t revisionBefore = shardRevisions(indexFolder, shards);
  const long long writtenBefore = writtenBytes(indexer.pid());
  const auto loadStart = Clock::now();
  std::thread sampler([&] {
    const pid_t pid = indexer.pid();
    while (!abandoned && secondsSince(loadStart) < kGiveUpSeconds) {
      const long rss = residentKiB(pid);
      if (rss > samples.peakRssKiB) {
        samples.peakRssKiB = rss;
        samples.peakAtSeconds = secondsSince(loadStart);
      }
      ++samples.count;
      try {
        const QelIndexStatus s = QelTextIndexAdmin::statusFromDisk(index);
        samples.primary = s.primaryCount;
        if (stored.load() == kDocuments + 1 && s.primaryCount >= kDocuments + 1 &&
            s.scheduledCount == 0) {
          samples.searchableSeconds = secondsSince(loadStart);
          samples.lastRssKiB = rss;
          break;
        }
      } catch (const QelException&) {
        // the database changed while it was read: read it again
      }
      sleepSeconds(kSampleSeconds);
    }
    samples.hwmKiB = osProcessStatusField(pid, "VmHWM:");
    samples.writtenBytes = writtenBytes(pid) - writtenBefore;
    searchable = true;
  });
  ProbeRun loaded, loadedSyncs;
  std::thread prober(
      [&] { loaded = probe(port, probeId, loadStart, [&] { return !searchable.load(); }); });
  std::thread syncer([&] {
    loadedSyncs = rawSyncs(indexer.home(), loadStart, [&] { return !searchable.load(); });
  });

  std::string failure;
  double storedSeconds = 0;
  try {
    for (std::size_t next = 0; next < kDocuments && failure.empty(); next += kTransaction) {
      {
        QelDocumentStore::Transaction t(store);
        for (std::size_t i = next; i < std::min(kDocuments, next + kTransaction); ++i) {
          store.put(pages.next());
        }
        t.commit();
      }
      announcer.announce(store);
      if (announcer.failed()) failure = "announcing failed: " + announcer.failure();
    }
    storedSeconds = secondsSince(loadStart);
    stored = static_cast<std::size_t>(store.summary().documents);
  } catch (const QelException& e) {
    failure = e.text();
  }
  if (!failure.empty()) {
    benchNote(("textload: " + failure).c_str());
    abandoned = true;
  }
  sampler.join();
  prober.join();
  syncer.join();
  if (!idle.failure.empty()) benchNote(("textload: idle probe: " + idle.failure).c_str());
  if (!loaded.failure.empty()) benchNote(("textload: probe: " + loaded.failure).c_str());
  if (!idleSyncs.failure.empty()) benchNote(("textload: raw syncs: " + idleSyncs.failure).c_str());
  if (!loadedSyncs.failure.empty()) {
    benchNote(("textload: raw syncs: " + loadedSyncs.failure).c_str());
  }
  if (!failure.empty()) return figures;
  if (samples.searchableSeconds == 0) {
    char note[160];
    std::snprintf(note, sizeof note, "textload: only %u of %zu pages searchable after %.0f s",
                  samples.primary, kDocuments + 1, kGiveUpSeconds);
    benchNote(note);
  }

  const std::uint64_t commits = shardRevisions(indexFolder, shards) - revisionBefore;
  const std::uint64_t dbBytes = shardBytes(indexFolder, shards);
  const Percentiles base = percentiles(idle);
  const Percentiles load = percentiles(loaded);
  const Percentiles syncBase = percentiles(idleSyncs);
  const Percentiles syncLoad = percentiles(loadedSyncs);
  const std::size_t stalledTogether = overlapping(loaded, loadedSyncs, 50, 25);
  const long peakKiB = std::max(samples.hwmKiB, samples.peakRssKiB);
  char note[640];
  std::snprintf(note, sizeof note,
                "textload, %u shard%s: %zu pages of 1-6 KiB of text cut from %s (%.1f MB of "
                "text), HTML of %.0f bytes on average; stored in transactions of %zu and "
                "announced in between; %zu pages stored and announced in %.1f s, all "
                "searchable after %.1f s",
                shards, shards == 1 ? "" : "s", kDocuments, folder.c_str(),
                static_cast<double>(text.size()) / 1e6, pages.averageBytes(), kTransaction,
                kDocuments, storedSeconds, samples.searchableSeconds);
  benchNote(note);
  std::snprintf(
      note, sizeof note,
      "probe: one record at a time on its own connection, %.0f ms between an OK and "
      "the next, %zu OKs idle (%zu over 10 ms, %zu over 100; the slowest sent at %.1f s), "
      "%zu while indexing (%zu over 10 ms, %zu over 100; the slowest sent at %.1f s); "
      "nothing pinned "
      "(the indexer and the bench's writer, probe, syncer and sampler share both CPUs)",
      kProbeGapSeconds * 1e3, base.count, base.over10, base.over100, base.slowestAt, load.count,
      load.over10, load.over100, load.slowestAt);
  benchNote(note);
  std::snprintf(note, sizeof note,
                "memory: %zu samples every %.0f ms; largest VmRSS %.1f MiB at %.1f s, VmHWM "
                "%.1f MiB, VmRSS when all were searchable %.1f MiB",
                samples.count, kSampleSeconds * 1e3,
                static_cast<double>(samples.peakRssKiB) / 1024.0, samples.peakAtSeconds,
                static_cast<double>(samples.hwmKiB) / 1024.0,
                static_cast<double>(samples.lastRssKiB) / 1024.0);
  benchNote(note);
  std::snprintf(
      note, sizeof note,
      "disk: the indexer wrote %.2f GB while it indexed, %llu commits (all shards), %.0f MB "
      "each on average; the database is %.0f MB, the pages' HTML %.0f MB",
      static_cast<double>(samples.writtenBytes) / 1e9, static_cast<unsigned long long>(commits),
      commits ? static_cast<double>(samples.writtenBytes) / 1e6 / static_cast<double>(commits)
              : 0.0,
      static_cast<double>(dbBytes) / 1e6,
      pages.averageBytes() * static_cast<double>(kDocuments) / 1e6);
  benchNote(note);
  benchRow(("probe OK p50 while 100,000 pages index" + suffix).c_str(), "ms", load.p50,
           "the same probe, idle", base.p50, "");
  benchRow(("probe OK p99 while 100,000 pages index" + suffix).c_str(), "ms", load.p99,
           "the same probe, idle", base.p99, "");
  benchRow(("probe OK slowest while 100,000 pages index" + suffix).c_str(), "ms", load.slowest,
           "the same probe, idle", base.slowest, "<= 100 ms");
  std::snprintf(note, sizeof note,
                "raw append + fdatasync of 8 bytes beside the journal on the probe's pace, "
                "at the same time: idle p50 %.2f, p99 %.2f, slowest %.1f ms; while indexing "
                "p50 %.2f, p99 %.2f, slowest %.1f ms, %zu over 100 ms; %zu of the probe's %zu "
                "OKs over 50 ms overlap a raw sync over 25 ms",
                syncBase.p50, syncBase.p99, syncBase.slowest, syncLoad.p50, syncLoad.p99,
                syncLoad.slowest, syncLoad.over100, stalledTogether, load.over50);
  benchNote(note);
  benchRow(("probe OK slowest while 100,000 pages index" + suffix).c_str(), "ms", load.slowest,
           "raw append+fdatasync, same time", syncLoad.slowest, "");
  benchRow(("indexer peak resident memory, 100,000 pages" + suffix).c_str(), "MiB",
           static_cast<double>(peakKiB) / 1024.0, "the same indexer idle, before",
           static_cast<double>(idleRssKiB) / 1024.0, "<= 256 MiB");
  if (samples.searchableSeconds > 0) {
    benchRow(("100,000 pages until all searchable" + suffix).c_str(), "docs/s",
             static_cast<double>(kDocuments) / samples.searchableSeconds,
             "stored + announced, same pages", static_cast<double>(kDocuments) / storedSeconds, "");
    // The search service over the same 100,000 pages, beside its limit and
    // peer (QEL_BENCH_NO_SEARCH=1 leaves it out).
    if (thenSearch && !std::getenv("QEL_BENCH_NO_SEARCH")) benchSearchOn(indexer, "100,000 pages");
  }
  figures.searchableSeconds = samples.searchableSeconds;
  figures.slowestOkMs = load.slowest;
  figures.p99OkMs = load.p99;
  figures.peakMiB = static_cast<double>(peakKiB) / 1024.0;
  return figures;
}

}  // namespace

void benchTextLoad() {
  const char* given = std::getenv("QEL_BENCH_CORPUS");
  const std::string folder = given ? given : "/usr/share/doc/python3.11/html";
  if (!std::filesystem::is_directory(folder)) {
    benchNote(
        ("textload: no corpus at " + folder + " (scripts/deps.sh corpus installs it)").c_str());
    return;
  }
  const std::string text = corpusText(folder);
  if (text.size() < 4 * kPieceHigh) {
    benchNote(("textload: too little text in " + folder).c_str());
    return;
  }
  const std::vector<unsigned> counts = shardCounts();
  std::vector<std::pair<unsigned, LoadFigures>> runs;
  for (unsigned shards : counts) {
    // The search contenders once, on the first load.
    runs.emplace_back(shards, loadOnce(folder, text, shards, runs.empty()));
  }
  // Each load with more shards beside the single shard's, same pages.
  const auto single =
      std::find_if(runs.begin(), runs.end(), [](const auto& r) { return r.first == 1; });
  if (single == runs.end() || single->second.searchableSeconds == 0) return;
  const LoadFigures& one = single->second;
  for (const auto& [shards, f] : runs) {
    if (shards == 1 || f.searchableSeconds == 0) continue;
    const std::string suffix = shardsSuffix(shards);
    benchRow(("100,000 pages until all searchable" + suffix).c_str(), "docs/s",
             static_cast<double>(kDocuments) / f.searchableSeconds, "1 shard, same pages",
             static_cast<double>(kDocuments) / one.searchableSeconds, "");
    benchRow(("probe OK slowest while 100,000 pages index" + suffix).c_str(), "ms", f.slowestOkMs,
             "1 shard, same pages", one.slowestOkMs, "<= 100 ms");
    benchRow(("probe OK p99 while 100,000 pages index" + suffix).c_str(), "ms", f.p99OkMs,
             "1 shard, same pages", one.p99OkMs, "");
    benchRow(("indexer peak resident memory, 100,000 pages" + suffix).c_str(), "MiB", f.peakMiB,
             "1 shard, same pages", one.peakMiB, "<= 256 MiB");
  }
}
