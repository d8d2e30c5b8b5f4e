// SPDX-License-Identifier: GPL-2.0-or-later
// QelFileIndexEngine: the on-disk text-search engine (its files are laid out
// in QelIndexFormat.h). An index call costs what its batch costs, not what
// the index holds:
// - scheduleDocument appends the batch to the scheduled log and syncs it;
// - update takes the scheduled log over as a run of level 0 (a rename),
//   counting the ids that are new to the index against the set of every id
//   it holds (QelIdSet), so each id counts once;
// - runs are merged sixteen at a time into one of the next level, sorted and
//   checksummed, by a thread of the engine's own, outside every call's lock:
//   only the swap into the manifest (one small durable write) is done under
//   it. Over a fill each id is written about three times.
// - status reads the manifest only.
// The manifest is the commit point of every change, so a crash at any step
// leaves the index readable and loses nothing a completed scheduleDocument
// took. Every call holds an advisory lock on the index's folder (shared to
// read, exclusive to write) and reads again what another process changed,
// so any number of processes share one index. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index/QelReportSink.h"
#include "index/QelTextSearchEngine.h"
#include "kernel/lang/QelMutex.h"

struct QelFileIndexEngineOptions {
  // Where the engine reports a damage it found while it worked (once per
  // file and process) and a merge it put off.
  QelReportSink report = qelStandardOutputSink();
};

class QelFileIndexEngine : public QelTextSearchEngine {
 public:
  explicit QelFileIndexEngine(QelFileIndexEngineOptions options = {});
  // Waits for a merge in progress.
  ~QelFileIndexEngine() override EXCLUDES(mutex_);

  QelFileIndexEngine(const QelFileIndexEngine&) = delete;
  QelFileIndexEngine& operator=(const QelFileIndexEngine&) = delete;

  void openIndex(const QelString& name) override;
  QelIndexInfo retrieveInfo(const QelString& name) override;
  QelIndexStatus retrieveStatus(const QelString& name) override;
  // Throws QelExcNonFatal while the index is held, and when the disk is full
  // or a write fails (ENOSPC, EDQUOT, EMFILE, ENFILE, EIO): the batch may be
  // offered again.
  void scheduleDocument(const QelString& name, const QelDocQueue& queue) override;
  // Throws QelExcNonFatal as scheduleDocument does.
  void update(const QelString& name) override;
  // Reads every id the index holds into memory, so that the first update
  // does not.
  void prepare(const QelString& name) override;
  // Waits for a merge in progress and ends the engine's thread.
  void finish() override { waitForMerges(); }

  // Administration (the tool qelidx). Each throws QelException.
  void create(const QelString& name, const QelString& libraryServiceName) EXCLUDES(mutex_);
  void hold(const QelString& name);
  void release(const QelString& name);
  // Every id in the index, sorted, then the scheduled ids that are in
  // neither part, sorted.
  std::vector<std::int32_t> dump(const QelString& name);
  // Reads every file of the index whole; one line per damaged part (none
  // when all is intact).
  std::vector<std::string> check(const QelString& name);
  // The runs the manifest marks damaged (found by an earlier reading).
  std::vector<std::string> knownDamage(const QelString& name);

  // Runs of one level that are merged into one of the next.
  static constexpr std::size_t kMergeFanIn = 16;

  // Tests and benchmarks: merges run inside update instead of on the
  // engine's thread; waitForMerges returns once no merge is due or running.
  void setInlineMergesForTesting(bool inlineMerges) EXCLUDES(mutex_) {
    QelMutexLock lock(mutex_);
    inlineMerges_ = inlineMerges;
  }
  void waitForMerges() EXCLUDES(mutex_);

 private:
  struct State;
  struct Merge;
  State& state(const QelString& name) REQUIRES(mutex_);
  void migrate(State& s) REQUIRES(mutex_);  // and the exclusive lock held
  template <class Call>
  auto withIndex(const QelString& name, bool write, Call&& call) EXCLUDES(mutex_);
  // With the exclusive lock held: the merge that is due, its output's
  // number taken in the manifest; null when none is due.
  std::shared_ptr<Merge> dueMerge(State& s) REQUIRES(mutex_);
  void startMergeIfDue(State& s) REQUIRES(mutex_);  // and the exclusive lock held
  // The engine's thread: each merge's run written outside mutex_, then
  // swapped in under it.
  void runMerges(std::shared_ptr<Merge> merge) EXCLUDES(mutex_);
  // Tests: the merges inside the update that holds mutex_ and the index's
  // lock.
  void runMergesInline(std::shared_ptr<Merge> merge) REQUIRES(mutex_);
  // Writes the merged run; what failed, if anything. Holds no lock.
  static std::optional<std::string> writeMerge(Merge& merge);
  // Names the merged run in the manifest in place of its inputs (takes the
  // index's lock unless `locked`); the merge that is due next, if any.
  std::shared_ptr<Merge> swapMerge(const std::shared_ptr<Merge>& merge,
                                   const std::optional<std::string>& failure, bool locked)
      REQUIRES(mutex_);

  const QelFileIndexEngineOptions options_;
  QelMutex mutex_;
  std::map<std::string, std::unique_ptr<State>> states_ GUARDED_BY(mutex_);
  bool inlineMerges_ GUARDED_BY(mutex_) = false;
  std::thread merger_ GUARDED_BY(mutex_);  // the merge in progress
  bool merging_ GUARDED_BY(mutex_) = false;
};
