// SPDX-License-Identifier: GPL-2.0-or-later
// QelTextIndexer: the indexing thread of one text index. It takes what the
// scheduled log holds after the committed position, has the preparer's
// workers read and parse the documents (QelTextPreparer), hands each to the
// writing thread of its shard (QelTextShardWriter, index/text/QelTextShards.h
// for which), and has every shard commit with the position it reached
// (Xapian metadata, one transaction per shard), at most every
// `commitSeconds` while work waits and as soon as what it took is done; it
// rotates the log once a generation is done. A crash at any point, between
// two shards' commits too, resumes each shard from its own last commit
// (those behind are first brought up to the one ahead) and loses nothing
// the log took. Owned by the text engine, one per index; the engine's
// callers wake it and read its counters, which never wait for it.
#pragma once

#include <xapian.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index/QelIndexFiles.h"
#include "index/text/QelScheduledLog.h"
#include "index/text/QelTextIndexLayout.h"
#include "index/text/QelTextPreparer.h"
#include "index/text/QelTextShardWriter.h"
#include "index/text/QelXapianEngineOptions.h"
#include "kernel/lang/QelLineLimiter.h"
#include "kernel/lang/QelMutex.h"
#include "kernel/lang/QelString.h"

class QelTextIndexer {
 public:
  // Starts the thread of index `name`, fed from `log`; both must outlive it.
  QelTextIndexer(const QelXapianEngineOptions& options, QelString name, QelIndexInfoFile info,
                 QelScheduledLog& log);
  // Stops (committing what is indexed) and joins.
  ~QelTextIndexer();
  QelTextIndexer(const QelTextIndexer&) = delete;
  QelTextIndexer& operator=(const QelTextIndexer&) = delete;

  // There may be work: new records in the log, or an update.
  void wake() EXCLUDES(m_);
  // Asks the thread to end, with a last commit or (`commit` false, as a
  // crash would) without; join() waits for it.
  void requestStop(bool commit) EXCLUDES(m_);
  void join();

  // Counters; none waits for the thread. primary: searchable now
  // (committed); secondary: taken from the log and not yet committed.
  std::uint32_t primary() const { return primary_.load(); }
  std::uint32_t secondary() const { return secondary_.load(); }
  // The database cannot be opened or the last commit failed.
  bool failing() const { return failing_.load() || commitFailing_.load(); }
  // Ids that had no document in the store.
  std::uint64_t missing() const { return missing_.load(); }
  // Waits until nothing waits in the log and all is committed; false after
  // `seconds`.
  bool waitUntilIndexed(double seconds) EXCLUDES(m_);

 private:
  using Clock = std::chrono::steady_clock;

  void say(const std::string& line);
  bool sayAtMostEachMinute(const std::string& kind, const std::string& line);
  bool stopping() EXCLUDES(m_);
  bool commitsAtStop() EXCLUDES(m_);
  bool pause(double seconds) EXCLUDES(m_);
  bool held() const;
  void openDatabase();
  void catchUp(const std::vector<QelTextPosition>& positions);
  void commit();
  void discard();
  void indexOne(QelPreparedDocument p);
  bool takeAndIndex();
  void work() EXCLUDES(m_);
  void run() EXCLUDES(m_);

  // Constant after construction.
  const QelXapianEngineOptions& options_;
  const QelString name_;
  const std::string folder_;
  const QelIndexInfoFile info_;
  const unsigned shardCount_;
  QelScheduledLog& log_;

  QelMutex m_;              // never held across I/O
  QelCondVar wake_;         // under m_: the thread waits on it for work
  QelCondVar idleChanged_;  // under m_: waitUntilIndexed waits on it
  bool stop_ GUARDED_BY(m_) = false;
  bool commitAtStop_ GUARDED_BY(m_) = true;
  bool idle_ GUARDED_BY(m_) = false;  // all taken, all committed

  // Written by the thread, read by the engine's callers without a lock.
  std::atomic<std::uint32_t> primary_{0};
  std::atomic<std::uint32_t> secondary_{0};
  std::atomic<bool> failing_{false};        // the database cannot be opened
  std::atomic<bool> commitFailing_{false};  // from a failed commit to the next good one
  std::atomic<std::uint64_t> missing_{0};

  // The thread's own.
  std::vector<std::unique_ptr<QelTextShardWriter>> shards_;  // all open, or none
  bool dirty_ = false;                         // handed to a shard since the last commit
  QelTextPosition position_;                   // the shards' common one
  std::unique_ptr<QelTextPreparer> preparer_;  // made by the thread's first try
  std::map<std::string, std::unique_ptr<QelLineLimiter>> limiters_;  // one per kind of line
  std::uint64_t missingSaid_ = 0;
  Clock::time_point lastCommit_ = Clock::now();

  std::thread thread_;  // last: starts once all above is made
};
