// SPDX-License-Identifier: GPL-2.0-or-later
// The collector's crawl of a real documentation folder into the webspace's
// document store, announced to a running indexer, beside reading and
// hashing the same files (the least any crawl must do) and a durable write
// of the same bytes; a crawl with nothing changed beside the first; the
// store's size compressed and raw beside the content's raw bytes; and PDFs
// through the crawler's child process beside the same extraction in this
// process. The folder is python3.11-doc's HTML (scripts/deps.sh corpus
// installs it), or $QEL_BENCH_CORPUS. Runs on the benchmark's one thread.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchIndexer.h"
#include "bench/BenchTable.h"
#include "collector/QelCrawler.h"
#include "collector/QelPdfText.h"
#include "kernel/lang/QelContentHash.h"
#include "kernel/os/QelFile.h"
#include "store/QelDocumentStore.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Where the hashes go, so that the compiler keeps the hashing.
volatile std::uint8_t hashSink = 0;

struct Pass {
  double seconds = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Every regular file below `folder` read whole and hashed, as cat would read it.
Pass readAndHash(const std::string& folder) {
  Pass p;
  double t0 = now();
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    QelFile f(e.path().string(), QelFile::readOnly);
    std::string bytes = f.readAll();
    hashSink = QelContentHash::of(bytes).bytes[0];
    ++p.files;
    p.bytes += bytes.size();
  }
  p.seconds = now() - t0;
  return p;
}

// `bytes` written to one new file in `folder` in 1 MiB writes, made durable
// every 32 MiB (the crawl's transaction size) and at the end: the least a
// store that keeps the content durably must do.
Pass writeDurably(const std::string& folder, std::uint64_t bytes) {
  const std::string path = folder + "/durable-baseline";
  std::string block(1 << 20, 'x');
  Pass p;
  double t0 = now();
  {
    QelFile f(path, QelFile::createTruncate);
    for (std::uint64_t at = 0; at < bytes; at += block.size()) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - at));
      f.writeAt(block.data(), n, at);
      if ((at + n) % (32u << 20) == 0) f.syncData();
    }
    f.syncData();
  }
  p.seconds = now() - t0;
  p.bytes = bytes;
  qelRemoveFile(path);
  return p;
}

struct CrawlPass : Pass {
  std::uint64_t notRead = 0;
  std::uint64_t pdfs = 0;
  std::uint64_t rawBytes = 0;     // of content in the store
  std::uint64_t storedBytes = 0;  // the same as stored
  std::uint64_t fileBytes = 0;    // the database file once closed
};

CrawlPass crawl(const std::vector<std::string>& folders, const std::string& storePath, int port,
                bool compress, const QelCrawlFilter& filter = QelCrawlFilter()) {
  CrawlPass p;
  {
    QelDocumentStore store(storePath, QelDocumentStore::openOrCreate);
    store.setCompression(compress);
    QelAnnouncer announcer("127.0.0.1", [port] { return port; });
    QelCrawlOptions options;
    options.folders = folders;
    options.filter = filter;
    QelCrawler crawler(store, announcer, options, stderr);
    QelCrawlReport r = crawler.run();
    if (announcer.failed()) std::printf("  announcing failed: %s\n", announcer.failure().c_str());
    p.seconds = r.seconds;
    p.files = r.files;
    p.bytes = r.bytes;
    p.notRead = r.notRead;
    p.pdfs = r.pdfs;
    QelStoreSummary sum = store.summary();
    p.rawBytes = sum.bytes;
    p.storedBytes = sum.storedBytes;
  }
  // The last connection closed folded the log into the file.
  p.fileBytes = QelFile(storePath, QelFile::readOnly).size();
  return p;
}

template <typename T>
void keepBest(T& best, const T& p) {
  if (best.seconds == 0 || p.seconds < best.seconds) best = p;
}

// The PDFs of Debian's documentation packages (scripts/deps.sh corpus):
// through the crawler's child process, beside the same extraction in this
// process.
void benchPdfs(const std::string& home, int port) {
  std::vector<std::string> folders, files;
  for (const char* f : {"/usr/share/doc/libtasn1-doc", "/usr/share/doc/shared-mime-info"}) {
    if (!std::filesystem::is_directory(f)) continue;
    folders.push_back(f);
    for (const auto& e : std::filesystem::recursive_directory_iterator(f)) {
      if (e.is_regular_file() && e.path().extension() == ".pdf") files.push_back(e.path());
    }
  }
  if (files.empty()) {
    benchNote("crawl: no PDFs (scripts/deps.sh corpus installs libtasn1-doc, shared-mime-info)");
    return;
  }
  QelCrawlFilter onlyPdfs;
  onlyPdfs.add(false, "*");
  onlyPdfs.add(true, "*.pdf");
  CrawlPass child;
  Pass here;
  std::uint64_t pdfBytes = 0;
  for (int run = 0; run < 3; ++run) {
    keepBest(child, crawl(folders, home + "/webspace/pdf" + std::to_string(run) + "/documents.db",
                          port, true, onlyPdfs));
    Pass h;
    double t0 = now();
    for (const std::string& f : files) {
      const std::string bytes = QelFile(f, QelFile::readOnly).readAll();
      pdfBytes = bytes.size();
      hashSink = static_cast<std::uint8_t>(qelPdfTextHere(bytes).text.size());
      ++h.files;
    }
    h.seconds = now() - t0;
    keepBest(here, h);
  }
  (void)pdfBytes;
  char note[256];
  std::snprintf(note, sizeof note, "crawl: %zu PDFs of libtasn1-doc and shared-mime-info",
                files.size());
  benchNote(note);
  benchRow("crawl of PDFs, text in a child process", "PDFs/s",
           static_cast<double>(child.pdfs) / child.seconds, "the same extraction in-process",
           static_cast<double>(here.files) / here.seconds, "");
}

}  // namespace

void benchCrawl() {
  const char* given = std::getenv("QEL_BENCH_CORPUS");
  const std::string folder = given ? given : "/usr/share/doc/python3.11/html";
  if (!std::filesystem::is_directory(folder)) {
    benchNote(("crawl: no corpus at " + folder + " (scripts/deps.sh corpus installs it)").c_str());
    return;
  }
  BenchIndexer indexer(5, 5);
  readAndHash(folder);  // into the page cache
  Pass base, durable;
  CrawlPass first, again, raw;
  for (int run = 0; run < 3; ++run) {
    const std::string store =
        indexer.home() + "/webspace/run" + std::to_string(run) + "/documents.db";
    const std::string rawStore =
        indexer.home() + "/webspace/raw" + std::to_string(run) + "/documents.db";
    keepBest(base, readAndHash(folder));
    CrawlPass c = crawl({folder}, store, indexer.port(), true);
    keepBest(first, c);
    keepBest(again, crawl({folder}, store, indexer.port(), true));
    keepBest(raw, crawl({folder}, rawStore, indexer.port(), false));
    keepBest(durable, writeDurably(indexer.home(), c.bytes));
  }
  auto filesPerSecond = [](const Pass& p) { return static_cast<double>(p.files) / p.seconds; };
  auto mbPerSecond = [](const Pass& p) { return static_cast<double>(p.bytes) / p.seconds / 1e6; };
  auto mb = [](std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; };
  char note[512];
  std::snprintf(note, sizeof note,
                "crawl: %s, %llu files, %.1f MB; the crawl reads %.1f MB of documents; best of 3",
                folder.c_str(), static_cast<unsigned long long>(base.files), mb(base.bytes),
                mb(first.bytes));
  benchNote(note);
  benchRow("crawl into the store, announced", "files/s", filesPerSecond(first),
           "read + hash the same files", filesPerSecond(base), ">= 0.5");
  benchRow("crawl into the store, announced", "MB/s", mbPerSecond(first),
           "read + hash the same files", mbPerSecond(base), ">= 0.5");
  benchRow("crawl into the store, announced", "MB/s", mbPerSecond(first),
           "the same bytes write+fdatasync", mbPerSecond(durable), "");
  benchRow("crawl into the store, content raw", "MB/s", mbPerSecond(raw),
           "read + hash the same files", mbPerSecond(base), "");
  benchRow("crawl again, nothing changed", "s", again.seconds, "the first crawl", first.seconds,
           "<= 0.1");
  std::snprintf(
      note, sizeof note, "crawl again: %llu of %llu files unchanged by their stamp, not read",
      static_cast<unsigned long long>(again.notRead), static_cast<unsigned long long>(again.files));
  benchNote(note);
  benchRow("store's file, content compressed", "MB", mb(first.fileBytes), "raw bytes of content",
           mb(first.rawBytes), "<= 0.4");
  benchRow("store's file, content raw", "MB", mb(raw.fileBytes), "raw bytes of content",
           mb(raw.rawBytes), "");
  benchRow("content as stored, compressed", "MB", mb(first.storedBytes), "raw bytes of content",
           mb(first.rawBytes), "");
  benchPdfs(indexer.home(), indexer.port());
}
