// The collector's crawl of a real documentation folder into the webspace's
// document store, announced to a running indexer, beside reading and
// hashing the same files (the least any crawl must do). The folder is
// python3.11-doc's HTML (scripts/deps.sh corpus installs it), or $QEL_BENCH_CORPUS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/BenchIndexer.h"
#include "bench/BenchTable.h"
#include "collector/QelCrawler.h"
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

Pass crawl(const std::string& folder, const std::string& storePath, int port) {
  QelDocumentStore store(storePath, QelDocumentStore::openOrCreate);
  QelAnnouncer announcer("127.0.0.1", [port] { return port; });
  QelCrawlOptions options;
  options.folders = {folder};
  QelCrawler crawler(store, announcer, options, stderr);
  QelCrawlReport r = crawler.run();
  if (announcer.failed()) std::printf("  announcing failed: %s\n", announcer.failure().c_str());
  return {r.seconds, r.files, r.bytes};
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
  Pass base, first, again, durable;
  for (int run = 0; run < 3; ++run) {
    const std::string store =
        indexer.home() + "/webspace/run" + std::to_string(run) + "/documents.db";
    Pass b = readAndHash(folder);
    Pass c = crawl(folder, store, indexer.port());
    Pass u = crawl(folder, store, indexer.port());
    Pass d = writeDurably(indexer.home(), b.bytes);
    if (durable.seconds == 0 || d.seconds < durable.seconds) durable = d;
    if (base.seconds == 0 || b.seconds < base.seconds) base = b;
    if (first.seconds == 0 || c.seconds < first.seconds) first = c;
    if (again.seconds == 0 || u.seconds < again.seconds) again = u;
  }
  auto filesPerSecond = [](const Pass& p) { return static_cast<double>(p.files) / p.seconds; };
  auto mbPerSecond = [](const Pass& p) { return static_cast<double>(p.bytes) / p.seconds / 1e6; };
  char note[256];
  std::snprintf(note, sizeof note, "crawl: %s, %llu files, %.1f MB; best of 3", folder.c_str(),
                static_cast<unsigned long long>(base.files), static_cast<double>(base.bytes) / 1e6);
  benchNote(note);
  benchRow("crawl into the store, announced", "files/s", filesPerSecond(first),
           "read + hash the same files", filesPerSecond(base), ">= 0.5");
  benchRow("crawl into the store, announced", "MB/s", mbPerSecond(first),
           "read + hash the same files", mbPerSecond(base), ">= 0.5");
  benchRow("crawl into the store, announced", "MB/s", mbPerSecond(first),
           "the same bytes write+fdatasync", mbPerSecond(durable), "");
  benchRow("crawl again, nothing changed", "files/s", filesPerSecond(again),
           "read + hash the same files", filesPerSecond(base), "");
}
