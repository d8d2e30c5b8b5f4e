// SPDX-License-Identifier: GPL-2.0-or-later
// QelXapianIndexEngine: the indexes a process opened, each its scheduled log
// and its indexing thread; the calls of the engine interface.
#include "index/text/QelXapianIndexEngine.h"

#include <algorithm>
#include <system_error>

#include "index/QelIndexFiles.h"
#include "index/text/QelScheduledLog.h"
#include "index/text/QelTextIndexer.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"

namespace {

// An index is held while its folder holds a file named kIndexHold. It is checked on each status
// and schedule call, so a hold takes effect without reopening the index.
bool held(const std::string& folder) { return qelFileExists(folder + "/" + kIndexHold); }

}  // namespace

// Twice the scheduler's batch, but never below 10000, and 10000 for a batch size of 0 or less. For
// example, a batch of 8000 gives 16000 and a batch of 3000 gives 10000.
std::uint64_t qelTextBacklogBound(std::int64_t schedulerBatchSize) {
  return std::max<std::uint64_t>(
      10000, schedulerBatchSize > 0 ? 2 * static_cast<std::uint64_t>(schedulerBatchSize) : 0);
}

// An opened index. Once `ready` (set under mutex_), every field is constant.
struct QelXapianIndexEngine::Index {
  // False while the entry is only the placeholder of the caller that is opening the index.
  bool ready = false;  // guarded by the engine's mutex_: read through ready()
  std::string folder;
  QelIndexInfoFile info;
  std::unique_ptr<QelScheduledLog> log;
  // As the last member, it is destroyed first, so its thread is gone before the log and info it
  // uses.
  std::unique_ptr<QelTextIndexer> indexer;  // last: its thread uses the above
};

QelXapianIndexEngine::QelXapianIndexEngine(QelXapianEngineOptions options)
    : options_(std::move(options)) {}

QelXapianIndexEngine::~QelXapianIndexEngine() { stopAll(true); }

bool QelXapianIndexEngine::ready(const Index& s) const {
  mutex_.assertHeld();
  return s.ready;
}

void QelXapianIndexEngine::setReady(Index& s) {
  mutex_.assertHeld();
  s.ready = true;
}

// Checks run in order: a webspace is served, the index is a text index, and the recorded webspace
// matches. The log is opened only after all of them pass.
std::unique_ptr<QelXapianIndexEngine::Index> QelXapianIndexEngine::open(const QelString& name) {
  auto s = std::make_unique<Index>();
  s->folder = qelIndexFolder(name);
  s->info = qelExistingIndexInfo(name);
  if (options_.webspace.empty()) {
    throw QelExcFatal("TextSearch", kErrIndexWebspace,
                      "text-search index " + name.str() +
                          " indexes the documents of a webspace, and no webspace is served");
  }
  if (s->info.engine != "text") {
    throw QelExcFatal(
        "TextSearch", kErrIndexMissing,
        "index " + name.str() + " is an " + s->info.engine + " index, not a text index");
  }
  if (s->info.webspace.empty()) {
    // The first start: the index holds this webspace's documents from now on.
    s->info.webspace = options_.webspace;
    // Recorded durably before the log is opened, so a later open compares against this webspace.
    qelWriteFileDurably(s->folder + "/" + kIndexInfo, qelEncodeIndexInfoFile(s->info));
  } else if (s->info.webspace != options_.webspace) {
    throw QelExcFatal("TextSearch", kErrIndexWebspace,
                      "text-search index " + name.str() + " holds the documents of webspace " +
                          s->info.webspace + ", so webspace " + options_.webspace +
                          " cannot use it: give " + options_.webspace +
                          " an index of its own in qel.ini");
  }
  s->log = std::make_unique<QelScheduledLog>(s->folder);
  return s;
}

QelXapianIndexEngine::Index& QelXapianIndexEngine::index(const QelString& name) {
  {
    QelMutexLock lock(mutex_);
    // A ready entry is returned. A placeholder means another caller is opening the index, so this
    // caller waits and looks again. If that opening failed and the entry was erased, this caller
    // becomes the opener.
    for (;;) {
      auto found = states_.find(name.str());
      if (found == states_.end()) break;
      if (ready(*found->second)) return *found->second;
      opened_.wait(mutex_);  // another caller opens it
    }
    // This caller opens the index; others wait for it, so that one log is
    // opened (and its torn tail cut) once.
    states_[name.str()] = std::make_unique<Index>();
  }
  std::unique_ptr<Index> made;
  // Erases the placeholder and wakes the waiters so that one of them tries the opening again. It
  // runs on every failure path.
  auto forget = [&] {
    QelMutexLock lock(mutex_);
    states_.erase(name.str());
    opened_.notifyAll();
  };
  try {
    made = open(name);
    // Its thread uses nothing of the engine's: started outside mutex_.
    made->indexer = std::make_unique<QelTextIndexer>(options_, name, made->info, *made->log);
  } catch (const QelExcFileError& e) {
    forget();
    // A file error while opening is fatal for the index.
    throw QelExcFatal("TextSearch", kErrIndexIo, e.text());
  } catch (const std::system_error& e) {
    // No thread to be had for now (too many threads): the next call tries
    // again.
    forget();
    throw QelExcNonFatal("TextSearch", kErrIndexIo,
                         "the indexing thread of index " + name.str() +
                             " cannot be started: " + e.what() + "; tried again at the next call");
  } catch (...) {
    forget();
    throw;
  }
  // The placeholder is replaced and destroyed. Entries are erased only on failed openings, so the
  // reference returned stays valid while the engine lives.
  QelMutexLock lock(mutex_);
  Index* raw = made.get();
  setReady(*raw);
  states_[name.str()] = std::move(made);
  opened_.notifyAll();
  return *raw;
}

void QelXapianIndexEngine::openIndex(const QelString& name) { index(name); }

QelIndexInfo QelXapianIndexEngine::retrieveInfo(const QelString& name) {
  return QelIndexInfo{QelString(index(name).info.libraryServiceName)};
}

QelIndexStatus QelXapianIndexEngine::retrieveStatus(const QelString& name) {
  Index& s = index(name);
  QelIndexStatus status;
  // Clamps the log's count at zero before the unsigned comparison.
  const std::int64_t waiting = std::max<std::int64_t>(0, s.log->waiting());
  // For example, with a bound of 10000, 10001 waiting ids make the index unavailable even when it
  // is not held and its indexer is not failing.
  status.available = !held(s.folder) && !s.indexer->failing() &&
                     static_cast<std::uint64_t>(waiting) <= options_.backlogBound;
  status.primaryCount = s.indexer->primary();
  status.secondaryCount = s.indexer->secondary();
  // Saturates at UINT32_MAX instead of wrapping.
  status.scheduledCount = static_cast<std::uint32_t>(std::min<std::int64_t>(waiting, UINT32_MAX));
  return status;
}

void QelXapianIndexEngine::scheduleDocument(const QelString& name, const QelDocQueue& queue) {
  Index& s = index(name);
  // Checked before anything is appended, so a held index takes no batch.
  if (held(s.folder)) {
    throw QelExcNonFatal("TextSearch", kErrIndexHeld,
                         "index " + name.str() + " is held by an administrator");
  }
  std::vector<std::int32_t> batch = queue.toVector();
  // An empty batch neither appends nor wakes the thread.
  if (batch.empty()) return;
  try {
    s.log->append(batch);
  } catch (const QelExcFileError& e) {
    // Errors that qelPassingError accepts become QelExcNonFatal, which the scheduler retries. All
    // others are fatal.
    if (qelPassingError(e.error())) throw QelExcNonFatal("TextSearch", kErrIndexIo, e.text());
    throw QelExcFatal("TextSearch", kErrIndexIo, e.text());
  }
  // Woken only after the append returns, so the thread finds the batch in the log.
  s.indexer->wake();
}

void QelXapianIndexEngine::update(const QelString& name) { index(name).indexer->wake(); }

void QelXapianIndexEngine::stopAll(bool commit) {
  // Indexers are gathered under mutex_ but stopped outside it, because join waits on their
  // threads. Placeholders that are not yet ready are skipped. Every stop is requested before any
  // join, so the indexes finish side by side.
  std::vector<QelTextIndexer*> indexers;
  {
    QelMutexLock lock(mutex_);
    for (auto& [name, s] : states_) {
      if (ready(*s)) indexers.push_back(s->indexer.get());
    }
  }
  for (QelTextIndexer* i : indexers) i->requestStop(commit);
  for (QelTextIndexer* i : indexers) i->join();
}

void QelXapianIndexEngine::finish() { stopAll(true); }

void QelXapianIndexEngine::abandonForTesting() { stopAll(false); }

std::uint64_t QelXapianIndexEngine::missingDocuments() const {
  QelMutexLock lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& [name, s] : states_) {
    // Sums the counters of ready indexes only, under mutex_, so an index being opened is not read.
    if (ready(*s)) n += s->indexer->missing();
  }
  return n;
}

bool QelXapianIndexEngine::waitUntilIndexedForTesting(const QelString& name, double seconds) {
  return index(name).indexer->waitUntilIndexed(seconds);
}
