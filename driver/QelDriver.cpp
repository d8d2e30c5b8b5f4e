// SPDX-License-Identifier: GPL-2.0-or-later
// The process driver: start-up in a fixed order, the wait for the stop flag,
// and the teardown in reverse order.
#include "driver/QelDriver.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/QelConsole.h"
#include "common/QelIndexerGlobals.h"
#include "common/QelStopFlags.h"
#include "common/QelThread.h"
#include "common/QelVersion.h"
#include "driver/QelServiceWatchdog.h"
#include "driver/QelStopControl.h"
#include "index/QelIndexFiles.h"
#include "index/QelTextSearchEngine.h"
#include "index/routing/QelRoutingEngine.h"
#include "indexing/QelIndexCheck.h"
#include "indexing/QelScheduler.h"
#include "intake/QelDocBuffer.h"
#include "intake/QelListener.h"
#include "intake/QelMalformedRecordLog.h"
#include "journal/QelJournal.h"
#include "journal/QelJournalErrors.h"
#include "journal/QelJournalFormat.h"
#include "kernel/config/QelConfiguration.h"
#include "kernel/config/QelHome.h"
#include "kernel/config/QelWebspace.h"
#include "kernel/os/QelKernelGlobals.h"
#include "kernel/os/QelOsNotify.h"
#include "kernel/os/QelOsSignals.h"
#include "kernel/os/QelOsSleep.h"
#include "metrics/QelMetrics.h"
#include "reporting/QelReporter.h"

namespace {

// Everything that lives for the run, declared in the order of creation so
// that it is destroyed in the reverse order, also when start-up fails half-way.
// No object is destroyed while a worker thread may still use it: the
// destructor first waits for the workers, and if some do not end in time it
// keeps every object until the process ends.
struct QelIndexerRun {
  std::unique_ptr<QelIndexerGlobals> globals;
  std::unique_ptr<QelString> webspaceName;
  std::unique_ptr<QelConfiguration> configuration;
  std::unique_ptr<QelString> indexName;
  std::unique_ptr<QelWebspace> webspace;
  std::unique_ptr<QelJournal> journal;  // null with journal = off
  std::unique_ptr<QelDocBuffer> docBuffer;
  std::unique_ptr<QelMetrics> metrics;  // null without metricsPort
  std::unique_ptr<QelListener> listener;
  std::unique_ptr<QelServiceWatchdog> watchdog;  // null without a watchdog
  std::unique_ptr<QelReporter> reporter;
  std::unique_ptr<QelScheduler> scheduler;

  QelIndexerRun() = default;
  QelIndexerRun(const QelIndexerRun&) = delete;
  QelIndexerRun& operator=(const QelIndexerRun&) = delete;

  ~QelIndexerRun() {
    if (waited) {
      if (qelRunningWorkers() > 0) return;  // kept until the process ends
    } else if (qelRunningWorkers() > 0) {
      // Only a start-up that failed after a worker began comes here with
      // workers running: ask them to end as an orderly stop would.
      stopFlag().store(1);
      if (waitForWorkers() > 0) return;
    }
    scheduler.reset();
    reporter.reset();
    watchdog.reset();
    listener.reset();
    metrics.reset();
    docBuffer.reset();
    journal.reset();
    webspace.reset();
    indexName.reset();
    configuration.reset();
    webspaceName.reset();
    globals.reset();
  }

  // Waits for the worker threads; when some still run afterwards, says so
  // and keeps every object of the run until the process ends.
  // The wait happens once per run: a second one would double the bound and
  // say message 6 twice.
  bool waited = false;
  long waitForWorkers() {
    waited = true;
    long left = qelWaitForWorkers(kWorkerEndWaitSeconds);
    if (left > 0) {
      std::string n = std::to_string(left);
      if (const QelIndexerCatalog* catalog = QelIndexerGlobals::catalog())
        consolePrint(catalog->getMsg(msgWorkersStillRunning, n.c_str()));
      keepUntilExit();
    }
    return left;
  }

  void keepUntilExit() {
    (void)scheduler.release();
    (void)reporter.release();
    (void)watchdog.release();
    (void)listener.release();
    (void)metrics.release();
    (void)docBuffer.release();
    (void)journal.release();
    (void)webspace.release();
    (void)indexName.release();
    (void)configuration.release();
    (void)webspaceName.release();
    (void)globals.release();
  }
};

// Asks the service manager for more time to start: a long replay or a
// large index must not look like a start that hangs.
void askForTime() { osNotify("EXTEND_TIMEOUT_USEC=30000000"); }

// Takes every id that waits in the journal into the buffer, says so, and
// returns how many.
std::uint64_t takeUpJournal(QelJournal& journal, QelDocBuffer& buffer) {
  askForTime();
  auto lastAsked = std::chrono::steady_clock::now();
  QelJournal::TakenUp taken =
      journal.replay([&](const std::int32_t* ids, const std::uint8_t*, std::size_t count) {
        buffer.takeUp(ids, count);
        if (std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(5)) {
          askForTime();
          lastAsked = std::chrono::steady_clock::now();
        }
      });
  if (taken.checkpointDamaged) {
    consoleMessage(msgJournalCheckpointDamaged, (journal.folder() + "/" + kCheckpointName).c_str());
  }
  if (taken.tornBytes > 0) {
    const std::string bytes = std::to_string(taken.tornBytes);
    consoleMessage(msgJournalTornTail, taken.tornSegment.c_str(), bytes.c_str());
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", taken.seconds);
  const std::string n = std::to_string(taken.records);
  consoleMessage(msgJournalTakenUp, n.c_str(), journal.folder().c_str(), seconds);
  return taken.records;
}

// Where a port listens, for the start-up line: an address, or every one.
std::string listenPlace(const QelIpAddress& address) {
  if (!address.isAny()) return address.text();
  return QelIndexerGlobals::catalog()
      ->getMsg(address.isIpv4() ? msgListenEveryIpv4 : msgListenEveryAddress)
      .str();
}

// The line that says what the indexer serves and where, once it listens,
// and the same for the service manager.
void sayServing(const QelIndexerRun& run, std::uint64_t takenUp) {
  const QelIndexerCatalog* catalog = QelIndexerGlobals::catalog();
  const std::string taken = std::to_string(takenUp);
  const std::string journalPart =
      run.journal ? catalog
                        ->getMsg(msgServingJournal, qelJournalModeName(run.journal->mode()),
                                 run.journal->folder().c_str(), taken.c_str())
                        .str()
                  : catalog->getMsg(msgServingNoJournal).str();
  const QelConfiguration& config = *run.configuration;
  const std::string port = std::to_string(run.webspace->indexerPort());
  const std::string folder = qelIndexFolder(*run.indexName);
  std::vector<std::string> args = {
      kQelVersion, run.webspaceName->str(),          port, run.indexName->str(), folder,
      journalPart, listenPlace(config.bindAddress())};
  if (config.metricsPort() != 0) {
    args.push_back(std::to_string(config.metricsPort()));
    args.push_back(listenPlace(config.metricsBindAddress()));
  }
  consoleMessage(config.metricsPort() != 0 ? msgServingMetrics : msgServing, args);
  osNotify("READY=1\nSTATUS=serving webspace " + run.webspaceName->str() + " on port " + port);
}

// Where the collector port listens and who may connect, as configured.
QelListenerAccess listenerAccess(const QelConfiguration& config) {
  QelListenerAccess access;
  access.bindAddress = config.bindAddress();
  if (const QelIpBlockList* allow = config.collectorAllow()) access.allow = *allow;
  access.perAddressLimit = static_cast<std::uint32_t>(config.maxConnectionsPerAddress());
  return access;
}

// Builds the index engines for `webspace` (whose documents a text index
// reads) and installs them, every line of theirs through the console queue.
void installEngines(const std::string& webspace, const QelConfiguration& config) {
  auto console = [](const std::string& line) { consolePrint(QelString(line)); };
  QelRoutingEngineOptions options;
  options.ids.report = console;
  options.text.webspace = webspace;
  options.text.backlogBound = qelTextBacklogBound(config.schedulerBatchSize());
  options.text.report = console;
  qelInstallTextSearchEngine(std::make_unique<QelRoutingEngine>(std::move(options)));
}

std::int32_t runIndexer(int argc, char** argv) {
  QelIndexerRun run;
  run.globals = std::make_unique<QelIndexerGlobals>();
  run.webspaceName = std::make_unique<QelString>();
  switch (qelReadCommandLine(argc, argv, *run.webspaceName)) {
    case QelCommandLine::usage:
      consolePrint(QelIndexerGlobals::catalog()->getMsg(msgUsage));
      return -1;
    case QelCommandLine::help:
      consolePrint(QelIndexerGlobals::catalog()->getMsg(msgUsage));
      return 0;
    case QelCommandLine::version:
      consolePrint(QelString(std::string("qelindexer ") + kQelVersion));
      return 0;
    case QelCommandLine::serve:
      break;
  }
  run.configuration =
      std::make_unique<QelConfiguration>(QelString("qel.ini"), 1, *run.webspaceName);
  for (const std::string& warning : run.configuration->warnings()) consolePrint(QelString(warning));
  run.indexName =
      std::make_unique<QelString>(run.configuration->webspaceToIndex(*run.webspaceName));
  run.webspace = std::make_unique<QelWebspace>(*run.webspaceName, QelString("qel"));
  // A missing, damaged or foreign index ends the start here, before any
  // collector is told OK.
  askForTime();
  installEngines(run.webspaceName->str(), *run.configuration);
  qelCheckIndexForWork(*run.indexName);
  if (run.configuration->journalMode() != QelJournalMode::off) {
    run.journal = std::make_unique<QelJournal>(qelJournalFolder(run.webspaceName->str()),
                                               run.configuration->journalMode());
  }
  run.docBuffer = std::make_unique<QelDocBuffer>(
      run.journal.get(), static_cast<std::uint64_t>(run.configuration->bufferLimit()));
  if (run.configuration->metricsPort() != 0) {
    run.metrics = std::make_unique<QelMetrics>(
        run.configuration->metricsPort(), run.configuration->metricsBindAddress(),
        run.configuration->metricsAllow(), *run.docBuffer, run.journal.get());
  }
  const std::uint64_t takenUp = run.journal ? takeUpJournal(*run.journal, *run.docBuffer) : 0;
  run.listener = std::make_unique<QelListener>(run.webspace->indexerPort(), run.docBuffer.get(),
                                               listenerAccess(*run.configuration));
  if (run.listener->waitUntilListening(std::chrono::seconds(10))) {
    sayServing(run, takenUp);
    run.watchdog = std::make_unique<QelServiceWatchdog>(run.journal.get());
  }
  osSleepSeconds(5);
  run.reporter =
      std::make_unique<QelReporter>(run.docBuffer.get(), *run.indexName, run.configuration.get());
  osSleepSeconds(5);
  run.scheduler =
      std::make_unique<QelScheduler>(run.docBuffer.get(), *run.indexName, run.configuration.get());

  const std::int32_t interval = run.configuration->reportInterval();
  do {
    osSleepSeconds(interval);
  } while (stopFlag().load() == 0);
  osSleepSeconds(interval);  // the grace interval

  QelDocBuffer* docBuffer = run.docBuffer.get();  // kept alive even if workers linger
  QelJournal* journal = run.journal.get();
  run.waitForWorkers();
  // Whatever the connections appended goes to disk before the end.
  const std::uint64_t lost = journal ? journal->close() : 0;
  // No index call follows: a merge the engine runs on its own thread ends
  // here, and so does that thread.
  if (qelRunningWorkers() == 0) qelTextSearchEngine().finish();
  std::uint32_t newCount = 0, changedCount = 0, queued = 0;
  docBuffer->retrieveCounters(newCount, changedCount, queued);
  if (lost > 0) {
    const std::string n = std::to_string(lost);
    consoleMessage(msgJournalLost, n.c_str(), journal->folder().c_str(), "the disk stayed full");
  }
  if (const std::uint64_t refused = QelMalformedRecordLog::total(); refused > 0) {
    const std::string n = std::to_string(refused);
    consoleMessage(msgRefusedTotal, n.c_str());
  }
  if (queued > lost) {
    const std::string n = std::to_string(queued - lost);
    consoleMessage(journal ? msgIdsInJournal : msgIdsNotIndexed, n.c_str());
  }
  return 0;
}

}  // namespace

QelCommandLine qelReadCommandLine(int argc, char** argv, QelString& webspaceName) {
  if (argc <= 1) {
    webspaceName = QelString("qelwebs");
    return QelCommandLine::serve;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return QelCommandLine::help;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return QelCommandLine::version;
  if (argc == 2 && std::strncmp(argv[1], "-h", 2) != 0) {
    webspaceName = QelString(argv[1]);
    return QelCommandLine::serve;
  }
  return QelCommandLine::usage;
}

int qelIndexerMain(int argc, char** argv) {
  osBlockStopSignals();
  useTermEvent().store(setUpTermEvent(argc, argv) ? 1 : 0);
  std::int32_t exitValue = 0;
  try {
    startStopSignalThread();
    std::set_new_handler(qelNewHandler);
    exitValue = runIndexer(argc, argv);
  } catch (const QelException& e) {
    consolePrint(e.report());
    exitValue = qelExitStatusFor(e.errorId());
  } catch (const IException& e) {
    consolePrint(QelString(QelString("IException : ") + e.text()));
    exitValue = -1;
  }
  return exitValue;
}
