// qelcollect: the collector's side of the system for operators, tests and
// benchmarks. Sends notification records to a running indexer. Exit status:
// 0 sent (and acknowledged where asked), 1 a failure (its line on standard
// error), 2 a usage mistake.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/QelVersion.h"
#include "kernel/config/QelHome.h"
#include "kernel/config/QelWebspace.h"
#include "kernel/lang/QelException.h"
#include "tools/QelCollectorClient.h"

namespace {

void printUsage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: qelcollect [OPTIONS] (new ID | changed ID)...   send these records\n"
      "       qelcollect [OPTIONS] -                          lines \"new ID\" or \"changed ID\" "
      "from standard input\n"
      "       qelcollect [OPTIONS] --generate N [--connections C] [--ack-every K] [--first-id F]\n"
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

}  // namespace

int main(int argc, char** argv) {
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
