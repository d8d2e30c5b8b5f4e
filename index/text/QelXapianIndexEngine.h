// SPDX-License-Identifier: GPL-2.0-or-later
// QelXapianIndexEngine: the text-search engine that makes the documents of a
// webspace searchable. Each index is a Xapian database (glass) in the
// index's folder, fed from the webspace's document store:
// - scheduleDocument appends the batch to the scheduled log of the index
//   (QelScheduledLog: checksummed segments, synced) and returns: that is
//   the durable hand-over;
// - a thread of the engine's own per index (QelTextIndexer) takes what the
//   log holds, has it read and parsed by the preparer's workers, indexes it
//   outside every caller's lock and commits the position it reached in the
//   log with the documents, so a crash at any point resumes from the last
//   commit and loses nothing a completed scheduleDocument took;
// - status reads counters only and never waits for that thread or a sync.
// Document ids: the id (positive, as the store gives them) is the Xapian
// document id, and the term "Q<id>" names it for Xapian's own tools. An id
// whose document is not in the store is removed from the index and counted.
// Administration from another process is QelTextIndexAdmin's.
// Thread-safe; one writing process per index (Xapian's lock says so).
//
// The folder of a text index holds, beside the info file and `hold`:
//   scheduled-<n>.log  the scheduled log, in generations: a new one is begun
//                      once an old one is wholly indexed and committed
//   xapian/            the database; its metadata "qel.position" is
//                      "<generation> <offset> <records done after offset>"
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "index/QelTextSearchEngine.h"
#include "index/text/QelXapianEngineOptions.h"
#include "kernel/lang/QelMutex.h"

class QelXapianIndexEngine : public QelTextSearchEngine {
 public:
  explicit QelXapianIndexEngine(QelXapianEngineOptions options);
  // Ends the threads as finish() does.
  ~QelXapianIndexEngine() override;
  QelXapianIndexEngine(const QelXapianIndexEngine&) = delete;
  QelXapianIndexEngine& operator=(const QelXapianIndexEngine&) = delete;

  // Throws QelExcFatal: kErrIndexMissing when the index does not exist or is
  // not a text index, kErrIndexWebspace when it serves another webspace
  // (the webspace is recorded at the first open), kErrIndexIo when its log
  // cannot be read.
  void openIndex(const QelString& name) override EXCLUDES(mutex_);
  QelIndexInfo retrieveInfo(const QelString& name) override EXCLUDES(mutex_);
  // Counters only: primary = searchable now (committed), secondary = taken
  // from the log and not yet committed, scheduled = in the log, not yet
  // taken. Not available while the index is held, while more than
  // backlogBound ids wait, and while the database cannot be written.
  QelIndexStatus retrieveStatus(const QelString& name) override EXCLUDES(mutex_);
  // Appends the batch to the scheduled log, synced (under the log's own
  // lock: no engine lock is held meanwhile). Throws QelExcNonFatal while the
  // index is held and when the disk is full or the write fails: the batch
  // may be offered again.
  void scheduleDocument(const QelString& name, const QelDocQueue& queue) override EXCLUDES(mutex_);
  // Wakes the index's thread; the work is its.
  void update(const QelString& name) override EXCLUDES(mutex_);
  // Commits what is indexed and ends the threads.
  void finish() override EXCLUDES(mutex_);

  // Ids that had no document in the store, since the engine began.
  std::uint64_t missingDocuments() const override EXCLUDES(mutex_);
  // Tests: waits until nothing waits in the log of `name` and all is
  // committed; false after `seconds`.
  bool waitUntilIndexedForTesting(const QelString& name, double seconds) EXCLUDES(mutex_);
  // Tests: ends the threads without a last commit, as a crash would.
  void abandonForTesting() EXCLUDES(mutex_);

 private:
  struct Index;
  // The index `name`, opened at its first call: the opening (reading the
  // info file and the log) is done outside mutex_.
  Index& index(const QelString& name) EXCLUDES(mutex_);
  std::unique_ptr<Index> open(const QelString& name);
  void stopAll(bool commit) EXCLUDES(mutex_);
  // An Index's ready flag, which mutex_ guards (a member of Index cannot
  // name the engine's mutex, so these accessors carry the check).
  bool ready(const Index& s) const REQUIRES(mutex_);
  void setReady(Index& s) REQUIRES(mutex_);

  const QelXapianEngineOptions options_;
  mutable QelMutex mutex_;  // guards states_ and each Index's ready flag; never held across I/O
  std::map<std::string, std::unique_ptr<Index>> states_ GUARDED_BY(mutex_);
  QelCondVar opened_;  // under mutex_: an index another caller opened is ready, or failed
};
