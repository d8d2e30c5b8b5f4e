// SPDX-License-Identifier: GPL-2.0-or-later
// qelcollect: the collector's side of the system for operators, tests and
// benchmarks. Sends notification records to a running indexer. Exit status:
// 0 sent (and acknowledged where asked), 1 a failure (its line on standard
// error), 2 a usage mistake.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "collector/QelAnnouncer.h"
#include "collector/QelCollectorClient.h"
#include "collector/QelCrawler.h"
#include "collector/QelDocumentFiles.h"
#include "collector/QelPdfText.h"
#include "common/QelVersion.h"
#include "kernel/config/QelHome.h"
#include "kernel/config/QelWebspace.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "kernel/os/QelOsProcess.h"
#include "store/QelDocumentStore.h"

namespace {

// Writes the whole help text to `to`: standard output for --help, standard error after a usage
// mistake. The one %s is filled with qelHomeDirectory(), so the text names the $QEL_HOME that this
// run actually uses.
void printUsage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: qelcollect [OPTIONS] (new ID | changed ID)...   send these records\n"
      "       qelcollect [OPTIONS] -                          lines \"new ID\" or \"changed ID\" "
      "from standard input\n"
      "       qelcollect [OPTIONS] --generate N [--connections C] [--ack-every K] [--first-id F]\n"
      "       qelcollect crawl DIR... [--base-url URL] [--max-size BYTES] [--verbose]\n"
      "                  [--include GLOB] [--exclude GLOB] [--checksum] [OPTIONS]\n"
      "                  store every document below DIR (HTML, text, Markdown, PDF) in the\n"
      "                  webspace's document store and announce what changed since the last\n"
      "                  crawl; --include and --exclude (repeatable, relative to DIR, ** for\n"
      "                  any depth, the last that matches wins) change what is taken; a file\n"
      "                  whose size, times and inode are unchanged is not read, unless\n"
      "                  --checksum\n"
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

// Ends the program with status 2 after one line naming the mistake and then the whole help on
// standard error. Being [[noreturn]], callers place it after a failed check and go on as if the
// value were good.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "qelcollect: %s\n", why.c_str());
  printUsage(stderr);
  std::exit(2);
}

// A value the program refuses: one line, status 2, nothing done.
[[noreturn]] void refuse(const std::string& why) {
  // Unlike usage, prints no help text: the line alone says what is wrong with the value.
  std::fprintf(stderr, "qelcollect: %s\n", why.c_str());
  std::exit(2);
}

long long number(const std::string& text, const char* what, long long min, long long max) {
  // strtoll sets errno only on overflow, so the old value is cleared first; otherwise a stale
  // ERANGE would refuse a good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The empty test catches "", which strtoll reads as 0; `*end` catches trailing characters, as in
  // "12x"; ERANGE catches values beyond long long. Example: number("70000", "port", 1, 65535) ends
  // with "port "70000" is not a number from 1 to 65535" and status 2.
  if (text.empty() || *end || errno == ERANGE || v < min || v > max) {
    usage(std::string(what) + " \"" + text + "\" is not a number from " + std::to_string(min) +
          " to " + std::to_string(max));
  }
  return v;
}

// Maps the words new and changed to their record kinds. Callers test the result as a truth value,
// so 0 stands for any other word.
int kindOf(const std::string& word) {
  if (word == "new") return kKindNew;
  if (word == "changed") return kKindChanged;
  return 0;
}

// Singular only for exactly 1: "0 records", "1 record", "2 records".
std::string records(std::size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

// send is the verb when argv[1] is neither crawl nor put.
enum class Verb { send, crawl, put };

std::string globOf(const std::string& option, const std::string& glob) {
  // An empty pattern or a lone "/" is refused with status 2 and no help; any other text goes to
  // the filter unchanged.
  if (glob.empty() || glob == "/") refuse(option + " needs a pattern");
  return glob;
}

// Every option of every verb, read by one parser.
struct Options {
  // Set only from argv[1] by parseOptions; it also decides which option rules apply.
  Verb verb = Verb::send;
  std::string host = "127.0.0.1", webspace = "qelwebs";
  // 0 means no --port was given; --port accepts only 1 to 65535, so 0 cannot be given by hand, and
  // portOf then asks the webspace.
  long port = 0;
  // send
  bool ack = false, fromStdin = false;
  // generate stays -1 without --generate; 0 is a valid count, because send tests generate >= 0.
  long long generate = -1, connections = 1, ackEvery = 0, firstId = 1;
  // (kind, id) pairs in the order of the command line, sent in that order.
  std::vector<std::pair<int, std::int32_t>> sending;
  // crawl and put
  std::string baseUrl, type;
  bool verbose = false, checksum = false;
  // 16 << 20 is 16777216 bytes, 16 MiB.
  std::uint64_t maxSize = 16ull << 20;
  // Rules are added in the order of the command line, which is the order in which the last
  // matching rule wins.
  QelCrawlFilter filter;
  // The words of crawl and put that are not options: folders for crawl, URL and FILE for put.
  std::vector<std::string> operands;
  bool help = false, version = false;
};

// One option: its name, the verbs that take it, and what it sets (with its
// value when it takes one).
struct OptionRule {
  const char* name;
  // An option whose verb is not listed here is not found at all, so it is reported as unknown for
  // that verb.
  std::initializer_list<Verb> verbs;
  bool takesValue;
  // A plain function pointer: the captureless lambdas of kOptions convert to it.
  void (*set)(Options& o, const std::string& value);
};

// One table for every verb; findOption takes the first entry whose name and verb both match.
const OptionRule kOptions[] = {
    {"--host",
     {Verb::send, Verb::crawl, Verb::put},
     true,
     [](Options& o, const std::string& v) { o.host = v; }},
    {"--port",
     {Verb::send, Verb::crawl, Verb::put},
     true,
     [](Options& o, const std::string& v) {
       // The range keeps 0 free as the mark of "not given".
       o.port = static_cast<long>(number(v, "port", 1, 65535));
     }},
    {"--webspace",
     {Verb::send, Verb::crawl, Verb::put},
     true,
     [](Options& o, const std::string& v) { o.webspace = v; }},
    {"--ack", {Verb::send}, false, [](Options& o, const std::string&) { o.ack = true; }},
    {"--generate",
     {Verb::send},
     true,
     [](Options& o, const std::string& v) { o.generate = number(v, "count", 0, INT32_MAX); }},
    {"--connections",
     {Verb::send},
     true,
     [](Options& o, const std::string& v) { o.connections = number(v, "connections", 1, 10000); }},
    {"--ack-every",
     {Verb::send},
     true,
     [](Options& o, const std::string& v) { o.ackEvery = number(v, "ack-every", 0, INT32_MAX); }},
    {"--first-id",
     {Verb::send},
     true,
     [](Options& o, const std::string& v) {
       // The whole int32 range, negative ids included; generate narrows it with no loss.
       o.firstId = number(v, "first id", INT32_MIN, INT32_MAX);
     }},
    {"--base-url", {Verb::crawl}, true, [](Options& o, const std::string& v) { o.baseUrl = v; }},
    {"--max-size",
     {Verb::crawl},
     true,
     [](Options& o, const std::string& v) {
       // At least 1, so the crawl's size limit can never be 0; INT64_MAX keeps the cast to
       // unsigned exact.
       o.maxSize = static_cast<std::uint64_t>(number(v, "size", 1, INT64_MAX));
     }},
    {"--verbose", {Verb::crawl}, false, [](Options& o, const std::string&) { o.verbose = true; }},
    {"--include",
     {Verb::crawl},
     true,
     [](Options& o, const std::string& v) { o.filter.add(true, globOf("--include", v)); }},
    {"--exclude",
     {Verb::crawl},
     true,
     [](Options& o, const std::string& v) { o.filter.add(false, globOf("--exclude", v)); }},
    {"--type", {Verb::put}, true, [](Options& o, const std::string& v) { o.type = v; }},
    {"--help",
     {Verb::send, Verb::crawl, Verb::put},
     false,
     [](Options& o, const std::string&) { o.help = true; }},
    {"-h",
     {Verb::send, Verb::crawl, Verb::put},
     false,
     [](Options& o, const std::string&) { o.help = true; }},
    {"--version",
     {Verb::send, Verb::crawl, Verb::put},
     false,
     [](Options& o, const std::string&) { o.version = true; }},
};

// Matches the name exactly; for example "--type" under crawl gives nullptr, and parseOptions then
// reports an unknown option.
const OptionRule* findOption(const std::string& name, Verb verb) {
  for (const OptionRule& r : kOptions) {
    if (name != r.name) continue;
    for (Verb v : r.verbs) {
      if (v == verb) return &r;
    }
  }
  return nullptr;
}

// The command line of any verb; a mistake ends the program with status 2.
Options parseOptions(int argc, char** argv) {
  Options o;
  int first = 1;
  // The verb is recognised only as the first argument; elsewhere "crawl" is a send argument that
  // is neither new nor changed.
  if (argc > 1 && std::strcmp(argv[1], "crawl") == 0) {
    o.verb = Verb::crawl;
    first = 2;
  } else if (argc > 1 && std::strcmp(argv[1], "put") == 0) {
    o.verb = Verb::put;
    first = 2;
  }
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the value and moves i past it, so the loop does not read that
    // value again as an argument.
    auto value = [&](const std::string& what) -> std::string {
      if (i + 1 >= argc) usage(what + " needs a value");
      return argv[++i];
    };
    if (const OptionRule* rule = findOption(a, o.verb)) {
      rule->set(o, rule->takesValue ? value(a) : std::string());
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      usage("unknown option \"" + a + "\"");
    } else if (o.verb != Verb::send) {
      o.operands.push_back(a);
    } else if (a == "-") {
      o.fromStdin = true;
    } else if (int kind = kindOf(a)) {
      o.sending.emplace_back(
          kind, static_cast<std::int32_t>(number(value(a), "id", INT32_MIN, INT32_MAX)));
    } else {
      usage("unknown argument \"" + a + "\"");
    }
  }
  // The webspace is checked once, after every option, so only the last --webspace given is checked
  // and used.
  const std::string problem = qelFolderNameProblem(o.webspace);
  if (!problem.empty()) refuse("--webspace " + problem);
  return o;
}

long portOf(const Options& o) {
  // An explicit --port wins; otherwise the webspace's configuration is read, and only then.
  return o.port ? o.port : QelWebspace(QelString(o.webspace), QelString("qel")).indexerPort();
}

// The line for changes that are stored but not announced; status 1.
int notAnnounced(QelDocumentStore& store, const QelAnnouncer& announcer) {
  // The count comes from the store's summary, and the reason from the announcer's last failure.
  std::fprintf(stderr,
               "qelcollect: %llu stored changes wait to be announced (%s); the next crawl or put "
               "announces them\n",
               static_cast<unsigned long long>(store.summary().waiting),
               announcer.failure().c_str());
  return 1;
}

QelAnnouncer announcerOf(const Options& o) {
  // The options are captured by copy, so the announcer can call portOf whenever it needs the port
  // without depending on `o` still existing.
  return QelAnnouncer(o.host, [o] { return portOf(o); });
}

int crawl(const Options& o) {
  if (o.operands.empty()) usage("crawl needs at least one folder");
  // The store is opened or created, so the first crawl of a webspace makes it.
  QelDocumentStore store(QelDocumentStore::pathFor(o.webspace), QelDocumentStore::openOrCreate);
  QelAnnouncer announcer = announcerOf(o);
  QelCrawlOptions c;
  c.folders = o.operands;
  c.baseUrl = o.baseUrl;
  c.maxSize = o.maxSize;
  c.verbose = o.verbose;
  c.filter = o.filter;
  c.checksum = o.checksum;
  // Progress output only when standard error is a terminal, so redirected output stays free of it.
  c.progress = osStandardErrorIsTerminal();
  QelCrawler crawler(store, announcer, c, stderr);
  QelCrawlReport r = crawler.run();
  // The crawl's summary is printed even when announcing failed; the status then tells the two
  // cases apart.
  std::printf("%s\n", r.summary().c_str());
  if (announcer.failed()) return notAnnounced(store, announcer);
  std::printf("%s acknowledged\n", records(r.acknowledged).c_str());
  return 0;
}

// The document that `put` stores: its bytes from the file or standard
// input, its type given or found from its name and bytes.
std::optional<QelDocument> documentToPut(const Options& o) {
  QelDocument doc;
  // put has already checked that there are exactly two operands, so both indexes exist.
  doc.url = o.operands[0];
  if (doc.url.empty() || doc.url.size() > kMaxUrlBytes) {
    refuse("the URL must have 1 to " + std::to_string(kMaxUrlBytes) + " bytes");
  }
  const std::string& from = o.operands[1];
  if (from == "-") {
    // istreambuf_iterator reads the raw bytes, white space included, up to the end of input.
    doc.content.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    QelFile file(from, QelFile::readOnly);
    doc.content = file.readAll();
    // Only a file gives a modification time; from standard input modifiedNs keeps its default.
    doc.modifiedNs = qelFileStamp(from).modifiedNs;
  }
  doc.contentType = o.type;
  if (doc.contentType.empty()) {
    // Named on the command line: taken as an --include would take it.
    const QelDocumentType type =
        qelDocumentType(from == "-" ? doc.url : from,
                        std::string_view(doc.content).substr(0, kTextSniffBytes), true);
    if (!type.document()) {
      std::fprintf(stderr, "qelcollect: %s is no document: %s (--type names its content type)\n",
                   from.c_str(), type.why.c_str());
      return std::nullopt;
    }
    doc.contentType = type.contentType;
  }
  // A PDF is stored as its extracted text and title with type text/plain, using the default
  // extraction limits; a failed extraction stores nothing and gives status 1.
  if (doc.contentType == kPdfContentType) {
    QelPdfResult pdf = qelExtractPdf(doc.content, QelPdfLimits());
    if (!pdf.ok) {
      std::fprintf(stderr, "qelcollect: %s: %s\n", from.c_str(), pdf.why.c_str());
      return std::nullopt;
    }
    doc.content = std::move(pdf.pdf.text);
    doc.title = std::move(pdf.pdf.title);
    doc.contentType = "text/plain";
  }
  return doc;
}

int put(const Options& o) {
  // The document is built and checked before the store is opened, so a bad URL, file or type
  // leaves the store untouched.
  if (o.operands.size() != 2) usage("put takes URL FILE (or - for standard input)");
  std::optional<QelDocument> doc = documentToPut(o);
  if (!doc) return 1;
  QelDocumentStore store(QelDocumentStore::pathFor(o.webspace), QelDocumentStore::openOrCreate);
  QelPutResult result = store.put(*doc);
  // Any outcome other than added or changed prints as "unchanged".
  const char* what = result.outcome == QelPutOutcome::added     ? "new"
                     : result.outcome == QelPutOutcome::changed ? "changed"
                                                                : "unchanged";
  std::printf("%s: document %d, %s\n", doc->url.c_str(), result.id, what);
  QelAnnouncer announcer = announcerOf(o);
  // Announces from the store; the count it returns is what the success line prints.
  std::uint64_t acknowledged = announcer.announce(store);
  if (announcer.failed()) return notAnnounced(store, announcer);
  std::printf("%s acknowledged\n", records(acknowledged).c_str());
  return 0;
}

int generate(const Options& o, long port) {
  // The narrowing casts keep every value, because parseOptions limited the count and ack-every to
  // INT32_MAX, connections to 10000 and the first id to int32.
  QelLoadResult r = qelGenerateLoad(
      o.host, port, static_cast<std::uint64_t>(o.generate), static_cast<int>(o.connections),
      static_cast<std::uint64_t>(o.ackEvery), static_cast<std::int32_t>(o.firstId));
  std::printf("sent %s over %lld connection%s in %.3f s: %.0f records/s\n",
              records(r.records).c_str(), o.connections, o.connections == 1 ? "" : "s", r.seconds,
              r.seconds > 0 ? static_cast<double>(r.records) / r.seconds : 0.0);
  // Round trips exist only for records that asked for OK; the 100th percentile is printed as the
  // maximum.
  if (!r.roundTripMicros.empty()) {
    std::printf("%s acknowledged, round trip us: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n",
                records(r.roundTripMicros.size()).c_str(), qelPercentile(r.roundTripMicros, 50),
                qelPercentile(r.roundTripMicros, 90), qelPercentile(r.roundTripMicros, 99),
                qelPercentile(r.roundTripMicros, 100));
  }
  return 0;
}

// The records of the command line, then those of standard input ("new ID"
// or "changed ID" a line) when asked.
std::vector<std::pair<int, std::int32_t>> recordsToSend(const Options& o) {
  // Records from the command line come first, then those read from standard input.
  std::vector<std::pair<int, std::int32_t>> sending = o.sending;
  if (o.fromStdin) {
    std::string word, id;
    int line = 0;
    while (std::cin >> word >> id) {
      ++line;
      int kind = kindOf(word);
      if (!kind) {
        usage("line " + std::to_string(line) + ": \"" + word + "\" is neither new nor changed");
      }
      sending.emplace_back(kind, static_cast<std::int32_t>(number(id, "id", INT32_MIN, INT32_MAX)));
    }
  }
  // Also reached when "-" gave an empty input and no records were on the command line.
  if (sending.empty()) usage("no records to send");
  return sending;
}

int send(const Options& o) {
  // The port is resolved before the mode is chosen, so --generate also uses the webspace's port
  // when --port is absent.
  const long port = portOf(o);
  // With --generate, records named on the line and standard input are not sent.
  if (o.generate >= 0) return generate(o, port);
  const std::vector<std::pair<int, std::int32_t>> sending = recordsToSend(o);
  QelCollectorClient client(o.host, port);
  // Records are sent one at a time in order; with --ack each one waits for its OK before the next
  // is sent.
  for (const auto& [kind, id] : sending) client.send(id, kind, o.ack);
  std::printf("%s %s\n", records(sending.size()).c_str(), o.ack ? "acknowledged" : "sent");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A usage mistake ends the program inside parseOptions, before --help or --version is looked at.
  const Options o = parseOptions(argc, argv);
  // --help is checked before --version, so it wins when both are given.
  if (o.help) {
    printUsage(stdout);
    return 0;
  }
  if (o.version) {
    std::printf("qelcollect %s\n", kQelVersion);
    return 0;
  }
  // Only QelException is turned into its one line and status 1.
  try {
    switch (o.verb) {
      case Verb::crawl:
        return crawl(o);
      case Verb::put:
        return put(o);
      case Verb::send:
        return send(o);
    }
  } catch (const QelException& e) {
    std::fprintf(stderr, "qelcollect: %s\n", e.text());
  }
  // Reached only after a caught exception, since every verb of the switch returns.
  return 1;
}
