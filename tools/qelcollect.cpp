// qelcollect: the collector's side of the system for operators, tests and
// benchmarks. Sends notification records to a running indexer. Exit status:
// 0 sent (and acknowledged where asked), 1 a failure (its line on standard
// error), 2 a usage mistake.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "collector/QelAnnouncer.h"
#include "collector/QelCollectorClient.h"
#include "collector/QelCrawler.h"
#include "collector/QelDocumentFiles.h"
#include "common/QelVersion.h"
#include "kernel/config/QelHome.h"
#include "kernel/config/QelWebspace.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "kernel/os/QelOsProcess.h"
#include "store/QelDocumentStore.h"

namespace {

void printUsage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: qelcollect [OPTIONS] (new ID | changed ID)...   send these records\n"
      "       qelcollect [OPTIONS] -                          lines \"new ID\" or \"changed ID\" "
      "from standard input\n"
      "       qelcollect [OPTIONS] --generate N [--connections C] [--ack-every K] [--first-id F]\n"
      "       qelcollect crawl DIR... [--base-url URL] [--max-size BYTES] [--verbose] [OPTIONS]\n"
      "                  store every HTML and text file below DIR in the webspace's document\n"
      "                  store and announce what changed since the last crawl\n"
      "       qelcollect put URL FILE|- [--type T] [OPTIONS]\n"
      "                  store one document and announce it\n"
      "options:\n"
      "  --host H        the indexer's host (default 127.0.0.1)\n"
      "  --port P        its port (default: indexerPort of the webspace in $QEL_HOME/qel.ini;\n"
      "                  $QEL_HOME is now %s)\n"
      "  --webspace W    that webspace (default qelwebs)\n"
      "  --ack           every record asks for its OK and waits for it (10 s at most)\n"
      "  --generate N    N records with ids from F (default 1) on, over C connections\n"
      "                  (default 1); every K-th record asks for OK (default 0: only the\n"
      "                  last of each connection); prints the rate and the round trips\n"
      "  --help, --version\n",
      qelHomeDirectory().c_str());
}

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "qelcollect: %s\n", why.c_str());
  printUsage(stderr);
  std::exit(2);
}

long long number(const std::string& text, const char* what, long long min, long long max) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end || errno == ERANGE || v < min || v > max) {
    usage(std::string(what) + " \"" + text + "\" is not a number from " + std::to_string(min) +
          " to " + std::to_string(max));
  }
  return v;
}

int kindOf(const std::string& word) {
  if (word == "new") return kKindNew;
  if (word == "changed") return kKindChanged;
  return 0;
}

std::string records(std::size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

// Options of the commands that store documents.
struct StoreOptions {
  std::string host = "127.0.0.1", webspace = "qelwebs", baseUrl, type;
  long port = 0;
  bool verbose = false;
  std::uint64_t maxSize = 16ull << 20;
  std::vector<std::string> operands;
};

StoreOptions parseStoreOptions(int argc, char** argv, bool crawl) {
  StoreOptions o;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) usage(std::string(what) + " needs a value");
      return argv[++i];
    };
    if (a == "--host") {
      o.host = value("--host");
    } else if (a == "--port") {
      o.port = static_cast<long>(number(value("--port"), "port", 1, 65535));
    } else if (a == "--webspace") {
      o.webspace = value("--webspace");
    } else if (crawl && a == "--base-url") {
      o.baseUrl = value("--base-url");
    } else if (crawl && a == "--max-size") {
      o.maxSize = static_cast<std::uint64_t>(number(value("--max-size"), "size", 1, INT64_MAX));
    } else if (crawl && a == "--verbose") {
      o.verbose = true;
    } else if (!crawl && a == "--type") {
      o.type = value("--type");
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      usage("unknown option \"" + a + "\"");
    } else {
      o.operands.push_back(a);
    }
  }
  return o;
}

std::function<long()> portOf(const StoreOptions& o) {
  return [o] {
    return o.port ? o.port : QelWebspace(QelString(o.webspace), QelString("qel")).indexerPort();
  };
}

// The line for changes that are stored but not announced; status 1.
int notAnnounced(QelDocumentStore& store, const QelAnnouncer& announcer) {
  std::fprintf(stderr,
               "qelcollect: %llu stored changes wait to be announced (%s); the next crawl or put "
               "announces them\n",
               static_cast<unsigned long long>(store.summary().waiting),
               announcer.failure().c_str());
  return 1;
}

int crawlMain(int argc, char** argv) {
  StoreOptions o = parseStoreOptions(argc, argv, true);
  if (o.operands.empty()) usage("crawl needs at least one folder");
  QelDocumentStore store(QelDocumentStore::pathFor(o.webspace), QelDocumentStore::openOrCreate);
  QelAnnouncer announcer(o.host, portOf(o));
  QelCrawlOptions c;
  c.folders = o.operands;
  c.baseUrl = o.baseUrl;
  c.maxSize = o.maxSize;
  c.verbose = o.verbose;
  c.progress = osStandardErrorIsTerminal();
  QelCrawler crawler(store, announcer, c, stderr);
  QelCrawlReport r = crawler.run();
  std::printf("%s\n", r.summary().c_str());
  if (announcer.failed()) return notAnnounced(store, announcer);
  std::printf("%s acknowledged\n", records(r.acknowledged).c_str());
  return 0;
}

int putMain(int argc, char** argv) {
  StoreOptions o = parseStoreOptions(argc, argv, false);
  if (o.operands.size() != 2) usage("put takes URL FILE (or - for standard input)");
  QelDocument doc;
  doc.url = o.operands[0];
  if (doc.url.empty() || doc.url.size() > kMaxUrlBytes) {
    usage("the URL must have 1 to " + std::to_string(kMaxUrlBytes) + " bytes");
  }
  const std::string& from = o.operands[1];
  if (from == "-") {
    doc.content.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    QelFile file(from, QelFile::readOnly);
    doc.content = file.readAll();
    doc.modifiedNs = qelFileStamp(from).modifiedNs;
  }
  if (o.type.empty()) {
    std::optional<std::string> type = qelDocumentContentType(
        from == "-" ? doc.url : from, std::string_view(doc.content).substr(0, kTextSniffBytes));
    if (!type) {
      std::fprintf(stderr, "qelcollect: %s is not text (--type names its content type)\n",
                   from.c_str());
      return 1;
    }
    o.type = *type;
  }
  doc.contentType = o.type;
  QelDocumentStore store(QelDocumentStore::pathFor(o.webspace), QelDocumentStore::openOrCreate);
  QelPutResult put = store.put(doc);
  const char* what = put.outcome == QelPutOutcome::added     ? "new"
                     : put.outcome == QelPutOutcome::changed ? "changed"
                                                             : "unchanged";
  std::printf("%s: document %d, %s\n", doc.url.c_str(), put.id, what);
  QelAnnouncer announcer(o.host, portOf(o));
  std::uint64_t acknowledged = announcer.announce(store);
  if (announcer.failed()) return notAnnounced(store, announcer);
  std::printf("%s acknowledged\n", records(acknowledged).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "crawl") == 0 || std::strcmp(argv[1], "put") == 0)) {
    try {
      return std::strcmp(argv[1], "crawl") == 0 ? crawlMain(argc, argv) : putMain(argc, argv);
    } catch (const QelException& e) {
      std::fprintf(stderr, "qelcollect: %s\n", e.text());
      return 1;
    }
  }
  std::string host = "127.0.0.1", webspace = "qelwebs";
  long port = 0;
  bool ack = false;
  bool fromStdin = false;
  long long generate = -1, connections = 1, ackEvery = 0, firstId = 1;
  std::vector<std::pair<int, std::int32_t>> sending;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) usage(std::string(what) + " needs a value");
      return argv[++i];
    };
    if (a == "--host") {
      host = value("--host");
    } else if (a == "--port") {
      port = static_cast<long>(number(value("--port"), "port", 1, 65535));
    } else if (a == "--webspace") {
      webspace = value("--webspace");
    } else if (a == "--ack") {
      ack = true;
    } else if (a == "--generate") {
      generate = number(value("--generate"), "count", 0, INT32_MAX);
    } else if (a == "--connections") {
      connections = number(value("--connections"), "connections", 1, 10000);
    } else if (a == "--ack-every") {
      ackEvery = number(value("--ack-every"), "ack-every", 0, INT32_MAX);
    } else if (a == "--first-id") {
      firstId = number(value("--first-id"), "first id", INT32_MIN, INT32_MAX);
    } else if (a == "-") {
      fromStdin = true;
    } else if (a == "-h" || a == "--help") {
      printUsage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("qelcollect %s\n", kQelVersion);
      return 0;
    } else if (int kind = kindOf(a)) {
      sending.emplace_back(
          kind, static_cast<std::int32_t>(number(value(a.c_str()), "id", INT32_MIN, INT32_MAX)));
    } else {
      usage("unknown argument \"" + a + "\"");
    }
  }
  try {
    if (port == 0) port = QelWebspace(QelString(webspace), QelString("qel")).indexerPort();
    if (generate >= 0) {
      QelLoadResult r = qelGenerateLoad(
          host, port, static_cast<std::uint64_t>(generate), static_cast<int>(connections),
          static_cast<std::uint64_t>(ackEvery), static_cast<std::int32_t>(firstId));
      std::printf("sent %s over %lld connection%s in %.3f s: %.0f records/s\n",
                  records(r.records).c_str(), connections, connections == 1 ? "" : "s", r.seconds,
                  r.seconds > 0 ? static_cast<double>(r.records) / r.seconds : 0.0);
      if (!r.roundTripMicros.empty()) {
        std::printf("%s acknowledged, round trip us: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n",
                    records(r.roundTripMicros.size()).c_str(), qelPercentile(r.roundTripMicros, 50),
                    qelPercentile(r.roundTripMicros, 90), qelPercentile(r.roundTripMicros, 99),
                    qelPercentile(r.roundTripMicros, 100));
      }
      return 0;
    }
    if (fromStdin) {
      std::string word, id;
      int line = 0;
      while (std::cin >> word >> id) {
        ++line;
        int kind = kindOf(word);
        if (!kind) {
          usage("line " + std::to_string(line) + ": \"" + word + "\" is neither new nor changed");
        }
        sending.emplace_back(kind,
                             static_cast<std::int32_t>(number(id, "id", INT32_MIN, INT32_MAX)));
      }
    }
    if (sending.empty()) usage("no records to send");
    QelCollectorClient client(host, port);
    for (const auto& [kind, id] : sending) client.send(id, kind, ack);
    std::printf("%s %s\n", records(sending.size()).c_str(), ack ? "acknowledged" : "sent");
  } catch (const QelException& e) {
    std::fprintf(stderr, "qelcollect: %s\n", e.text());
    return 1;
  }
  return 0;
}
