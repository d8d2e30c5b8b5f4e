// QelXapianIndexEngine: the text-search engine that makes the documents of a
// webspace searchable. Each index is a Xapian database (glass) in the
// index's folder, fed from the webspace's document store:
// - scheduleDocument appends the batch to the scheduled log of the index
//   (checksummed segments, synced) and returns: that is the durable hand-over;
// - a thread of the engine's own per index takes what the log holds, reads
//   each document from the store, turns it into text (QelHtmlText) and
//   indexes it, outside every caller's lock (workers of a QelTextPreparer
//   read and parse the documents ahead of it, so that one thread only
//   writes the database while the others parse); it commits at most every
//   `commitSeconds` while work waits and as soon as what it took is done;
// - the position reached in the log is committed with the documents (Xapian
//   metadata, one transaction), so a crash at any point resumes from the
//   last commit and loses nothing a completed scheduleDocument took;
// - status reads counters only and never waits for that thread.
// Document ids: the id (positive, as the store gives them) is the Xapian
// document id, and the term "Q<id>" names it for Xapian's own tools. An id
// whose document is not in the store is removed from the index and counted.
// Thread-safe; one writing process per index (Xapian's lock says so).
//
// The folder of a text index holds, beside the info file and `hold`:
//   scheduled-<n>.log  the scheduled log, in generations: a new one is begun
//                      once an old one is wholly indexed and committed
//   xapian/            the database; its metadata "qel.position" is
//                      "<generation> <offset> <records done after offset>"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "index/QelTextSearchEngine.h"

struct QelXapianEngineOptions {
  std::string webspace;                  // whose document store feeds the indexes
  std::uint64_t backlogBound = 10000;    // past this many ids waiting, not available
  double commitSeconds = 1.0;            // the longest time between commits while busy
  std::uint64_t rotateBytes = 4u << 20;  // a log this long and wholly indexed is replaced
  unsigned prepareThreads = 0;  // workers that read and parse ahead; 0: one per CPU, 1 to 4
  std::function<void(const std::string&)> report;  // the engine's lines; default: console
};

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
  void openIndex(const QelString& name) override;
  QelIndexInfo retrieveInfo(const QelString& name) override;
  // Counters only: primary = searchable now (committed), secondary = taken
  // from the log and not yet committed, scheduled = in the log, not yet
  // taken. Not available while the index is held, while more than
  // backlogBound ids wait, and while the database cannot be written.
  QelIndexStatus retrieveStatus(const QelString& name) override;
  // Appends the batch to the scheduled log, synced. Throws QelExcNonFatal
  // while the index is held and when the disk is full or the write fails:
  // the batch may be offered again.
  void scheduleDocument(const QelString& name, const QelDocQueue& queue) override;
  // Wakes the index's thread; the work is its.
  void update(const QelString& name) override;
  // Commits what is indexed and ends the threads.
  void finish() override;

  // Ids that had no document in the store, since the engine began.
  std::uint64_t missingDocuments() const override;
  // Tests: waits until nothing waits in the log of `name` and all is
  // committed; false after `seconds`.
  bool waitUntilIndexedForTesting(const QelString& name, double seconds);
  // Tests: ends the threads without a last commit, as a crash would.
  void abandonForTesting();

  // Makes a text index: its folder and info file (the database comes with
  // the first start). Throws QelExcFatal: kErrIndexExists, kErrIndexIo,
  // kErrConfigValue for a language without a stemmer.
  static void create(const QelString& name, const QelString& libraryServiceName,
                     const std::string& language);
  // Status of a text index read from its files, for another process (the
  // tool): primary from the database, scheduled from the log after the
  // committed position, secondary 0. Throws QelExcFatal.
  static QelIndexStatus statusFromDisk(const QelString& name);
  // Administration of a text index from another process (the tool). Each
  // throws QelExcFatal.
  // The ids of the documents the index holds (committed), ascending.
  static std::vector<std::int32_t> dump(const QelString& name);
  // Xapian's own check of the database; one line per problem (none: intact).
  static std::vector<std::string> check(const QelString& name);
  // The indexer takes no work from a held index until it is released; its
  // thread indexes nothing meanwhile.
  static void hold(const QelString& name);
  static void release(const QelString& name);
  // Compacts the database (Xapian's compaction) into a new folder that
  // then takes the old one's place. Throws QelExcFatal (kErrIndexIo) while
  // another process (the indexer) writes the index.
  static void compact(const QelString& name);
  // The database's folder of an index.
  static std::string databaseFolder(const QelString& name);
  // Whether Xapian has a stemmer of `language` ("none" too).
  static bool languageKnown(const std::string& language);

 private:
  struct State;
  State& state(const QelString& name);  // takes mutex_
  void stopAll(bool commit);

  const QelXapianEngineOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<State>> states_;  // guarded by mutex_
};
