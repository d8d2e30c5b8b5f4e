// SPDX-License-Identifier: GPL-2.0-or-later
// QelTextShardWriter: the writing thread of one shard of a text index. The
// index's indexing thread (QelTextIndexer) hands it documents and commits;
// it writes them to its Xapian database in the order given, each commit one
// transaction with the position it reached, so that the shards of an index
// add and commit side by side. Owned by the indexing thread, which alone
// calls it; the writer's own thread alone touches the database once made.
#pragma once

#include <xapian.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "index/text/QelTextIndexLayout.h"
#include "kernel/lang/QelMutex.h"

class QelTextShardWriter {
 public:
  // Called by the writer's thread before each commit, with the shard's
  // number; what it throws fails that commit (a test's seam for a crash
  // between two shards' commits). May be empty.
  using CommitSeam = std::function<void(unsigned shard)>;

  // Takes the opened database of shard `shard` and starts the thread.
  QelTextShardWriter(unsigned shard, Xapian::WritableDatabase db, CommitSeam seam);
  // Ends the thread after what was handed (without a commit) and closes
  // the database: what is not committed is dropped, as in a crash.
  ~QelTextShardWriter();
  QelTextShardWriter(const QelTextShardWriter&) = delete;
  QelTextShardWriter& operator=(const QelTextShardWriter&) = delete;

  // Each below is done by the thread, in order; it does nothing more after
  // a failure, which wait() throws. Any failure fails the shard, a refused
  // document too: Xapian has then cancelled every change since the last
  // commit, so nothing after it may be committed with a position.
  // Replaces the document of docid `local` (its id term names it).
  void replace(Xapian::docid local, Xapian::Document document) EXCLUDES(m_);
  // Removes the document named by `idTerm`.
  void remove(std::string idTerm) EXCLUDES(m_);
  // Makes what was handed searchable, with `position`.
  void commit(const QelTextPosition& position) EXCLUDES(m_);

  // Waits until all handed is done. Throws what the thread failed with
  // (a Xapian::Error, or what the seam threw).
  void wait() EXCLUDES(m_);
  // The documents of the last commit.
  std::uint32_t documents() const { return documents_.load(); }
  // The position of the last commit (the one read at the start before).
  QelTextPosition position() const EXCLUDES(m_);

 private:
  void run() EXCLUDES(m_);
  void post(std::function<void()> op) EXCLUDES(m_);
  void begin();

  // Constant after construction.
  const unsigned shard_;
  const CommitSeam seam_;

  mutable QelMutex m_;  // never held across I/O
  QelCondVar changed_;  // under m_: an op was handed or done, or the thread stops
  std::deque<std::function<void()>> ops_ GUARDED_BY(m_);
  bool busy_ GUARDED_BY(m_) = false;  // an op is running
  bool stop_ GUARDED_BY(m_) = false;
  std::exception_ptr failure_ GUARDED_BY(m_);
  QelTextPosition position_ GUARDED_BY(m_);

  std::atomic<std::uint32_t> documents_{0};

  // The thread's own once started.
  Xapian::WritableDatabase db_;
  bool inTransaction_ = false;

  std::thread thread_;  // started last in the constructor
};
