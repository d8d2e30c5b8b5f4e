// SPDX-License-Identifier: GPL-2.0-or-later
// qelsearch: the search service. Serves the text index of each webspace of
// $QEL_HOME/qel.ini (or of the one named) over HTTP, read-only while the
// indexer writes it, until SIGINT or SIGTERM. The main thread reads the
// configuration, starts one server per webspace, waits for a stop signal
// and stops the servers in order; civetweb's threads answer.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/QelVersion.h"
#include "kernel/config/QelConfiguration.h"
#include "kernel/config/QelHome.h"
#include "kernel/config/QelIniFile.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelOsNotify.h"
#include "kernel/os/QelOsSignals.h"
#include "search/QelIndexReader.h"
#include "search/QelSearchMetrics.h"
#include "search/QelSearchPage.h"
#include "search/QelSearchServer.h"

namespace {

// Prints the usage text with the configuration path under the home directory filled in. It writes
// to stdout for --help and to stderr when usage() reports a bad command line.
void printUsage(FILE* to) {
  std::fprintf(to,
               "usage: qelsearch [--port P] [WEBSPACE]\n"
               "Serves the text index of each webspace of %s/qel.ini (or of WEBSPACE alone) over\n"
               "HTTP until SIGINT or SIGTERM: the search page at /, the API at /api/search?q=...,\n"
               "/api/indexes, /healthz and /metrics. The keys of a webspace's section:\n"
               "searchPort (7380), searchBindAddress (127.0.0.1), searchAllow (every peer),\n"
               "searchThreads (searches at once: 2 x the processors), searchConnections\n"
               "(connections served at once: 64), searchShards (remote shards searched with\n"
               "the index: tcp://HOST:PORT, ...), searchShardTimeout (500 ms).\n"
               "  --port P     listen on port P instead of searchPort (one webspace only)\n"
               "  --help, --version\n",
               qelHomeDirectory().c_str());
}

// Exit status 2 marks a bad command line. run() returns the same status when the configuration
// fails, while main returns 1 for an exception thrown later.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "qelsearch: %s\n", why.c_str());
  printUsage(stderr);
  std::exit(2);
}

struct Options {
  // Zero is never a valid --port, since readOptions accepts only 1 to 65535, so it can mean "no
  // override".
  int port = 0;  // 0: searchPort
  std::string webspace;
};

// Arguments are read left to right. --help and --version exit as soon as they are met, so
// arguments after them are never checked. Example: "--port 80x" stops strtol at 'x', so *end is
// not '\0' and usage() exits with 2.
Options readOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help") {
      printUsage(stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("qelsearch %s\n", kQelVersion);
      std::exit(0);
    } else if (a == "--port") {
      // --port given as the last argument has no value to read.
      if (i + 1 == args.size()) usage("--port takes a port from 1 to 65535");
      const std::string& v = args[++i];
      char* end = nullptr;
      const long p = std::strtol(v.c_str(), &end, 10);
      // The empty test and the *end test reject "" and any trailing text. The range check excludes
      // 0, which Options keeps to mean searchPort.
      if (v.empty() || *end != '\0' || p < 1 || p > 65535)
        usage("--port takes a port from 1 to 65535, not \"" + v + "\"");
      o.port = static_cast<int>(p);
    } else if (a.starts_with("-") || !o.webspace.empty()) {
      usage("unknown argument \"" + a + "\"");
    } else {
      o.webspace = a;
    }
  }
  return o;
}

// One webspace to serve: its index, where, and how.
struct Served {
  std::string webspace;
  QelIndexSource source;
  QelSearchServerConfig config;
  // The webspace's configuration warning, printed at startup when it is not empty.
  std::string warning;
};

// A named webspace is used as given, without reading the sections of qel.ini. Otherwise every
// section of qel.ini is a webspace. If there are no webspaces it throws. Using --port with more
// than one webspace is a command-line error, because all of them would share that port.
std::vector<Served> servedOf(const Options& o) {
  const std::string path = qelHomePath("qel.ini");
  std::vector<std::string> webspaces;
  if (!o.webspace.empty()) {
    webspaces.push_back(o.webspace);
  } else {
    webspaces = QelIniFile::read(path)->sections();
  }
  if (webspaces.empty()) {
    throw QelExcFatal("Configuration", kErrConfigSection, path + " names no webspace");
  }
  if (o.port != 0 && webspaces.size() > 1) {
    usage("--port serves one webspace; name it (" + path + " has " +
          std::to_string(webspaces.size()) + ")");
  }
  // The default number of searches at once. hardware_concurrency may return 0, so the max keeps it
  // at least 2. Example: 8 processors give 16.
  const int threads = static_cast<int>(std::max(2u, 2 * std::thread::hardware_concurrency()));
  std::vector<Served> out;
  for (const std::string& w : webspaces) {
    QelConfiguration c(QelString("qel.ini"), 1, QelString(w));
    Served s;
    s.webspace = w;
    s.source = qelFindTextIndex(c.webspaceToIndex(QelString(w)).str());
    s.source.remoteShards = c.searchShards();
    s.source.remoteTimeoutMs = static_cast<unsigned>(c.searchShardTimeout());
    s.config.bindAddress = c.searchBindAddress();
    s.config.port = o.port != 0 ? o.port : c.searchPort();
    if (c.searchAllow()) s.config.allow = *c.searchAllow();
    // A searchThreads of 0 means the default computed above.
    s.config.searches = c.searchThreads() != 0 ? c.searchThreads() : threads;
    s.config.connections = c.searchConnections();
    s.warning = c.searchWarning();
    // Each webspace is checked only against the earlier ones, so the error names the later section
    // and the earlier webspace it clashes with.
    for (const Served& before : out) {
      if (before.config.port == s.config.port) {
        throw QelExcFatal("Configuration", kErrConfigValue,
                          path + ", section [" + w + "]: key searchPort = " +
                              std::to_string(s.config.port) + " is the search port of webspace " +
                              before.webspace + " too; give each webspace its own");
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

int run(const std::vector<std::string>& args) {
  const Options options = readOptions(args);
  std::vector<Served> served;
  QelSearchFiles files;
  try {
    // Configuration or search-file errors end the program with 2 before any server is made.
    served = servedOf(options);
    files = qelLoadSearchFiles();
  } catch (const QelException& e) {
    std::fprintf(stderr, "qelsearch: %s\n", e.report().c_str());
    return 2;
  }
  // One metrics object and one set of search files are shared by every server. They are declared
  // before servers, so they outlive them.
  QelSearchMetrics metrics;
  std::vector<std::unique_ptr<QelSearchServer>> servers;
  std::string status;
  for (const Served& s : served) {
    if (!s.warning.empty()) std::printf("%s\n", s.warning.c_str());
    const std::uint64_t documents = QelIndexReader(s.source).documents();
    servers.push_back(std::make_unique<QelSearchServer>(s.config, s.source, files, metrics));
    const std::string address =
        "http://" + s.config.bindAddress.text() + ":" + std::to_string(s.config.port) + "/";
    std::printf(
        "qelsearch %s serves index %s of webspace %s (%s documents) at %s: %d searches and %d "
        "connections at once\n",
        kQelVersion, s.source.name.c_str(), s.webspace.c_str(),
        qelWithSeparators(documents).c_str(), address.c_str(), s.config.searches,
        s.config.connections);
    status += (status.empty() ? "" : ", ") + s.source.name + " at " + address;
  }
  std::fflush(stdout);
  // READY is sent only after every server has been constructed. STATUS lists each index with its
  // address, separated by commas.
  osNotify("READY=1\nSTATUS=serving " + status);
  // Blocks the main thread until SIGINT or SIGTERM arrives.
  const QelStopSignal signal = osWaitForStopSignal();
  osNotify("STOPPING=1");
  std::printf("Stop requested (%s): qelsearch answers the requests under way and ends.\n",
              signal == QelStopSignal::interrupt ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  // Destroying the servers here, rather than when run returns, makes "qelsearch ended." print only
  // after they are gone.
  servers.clear();
  std::printf("qelsearch ended.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  osBlockStopSignals();  // before any thread starts: civetweb's threads inherit it
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const QelException& e) {
    std::fprintf(stderr, "qelsearch: %s\n", e.report().c_str());
    return 1;
  }
}
