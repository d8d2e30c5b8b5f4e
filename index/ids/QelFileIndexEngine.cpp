// SPDX-License-Identifier: GPL-2.0-or-later
// QelFileIndexEngine: manifest, runs, the membership bitmap and merges.
#include "index/ids/QelFileIndexEngine.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>

#include "index/QelIndexFiles.h"
#include "index/ids/QelIdSet.h"
#include "index/ids/QelIndexFormat.h"
#include "kernel/config/QelHome.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"

namespace {

// `ids` sorted, without repeats.
void sortUnique(std::vector<std::int32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

[[noreturn]] void refuseHeld(const QelString& name) {
  throw QelExcNonFatal("TextSearch", kErrIndexHeld,
                       "index " + name.str() + " is held by an administrator");
}

std::string damageText(const std::string& file, const QelIdFileScan& scan) {
  std::string where;
  for (const auto& [offset, bytes] : scan.damaged) {
    where += (where.empty() ? "" : ", ") + std::to_string(bytes) + " bytes at offset " +
             std::to_string(offset);
  }
  return file + " is damaged (" + where + "); the intact parts after it are read";
}

// Holds the index's lock file for one call.
class FolderLock {
 public:
  FolderLock(QelFile& file, bool exclusive) : file_(file) { file_.lock(exclusive); }
  ~FolderLock() { file_.unlock(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  QelFile& file_;
};

}  // namespace

struct QelFileIndexEngine::State {
  explicit State(const QelReportSink& sink) : report(sink) {}

  const QelReportSink& report;  // the engine's, which outlives it
  QelString name;
  std::string folder;
  std::optional<QelFile> lock;
  QelFileStamp stamp;  // of the manifest as last read
  QelIndexManifest manifest;
  std::string service;

  // Every id of the runs in `loaded`, once loadMembership ran.
  bool membership = false;
  QelIdSet all;
  std::set<std::uint64_t> loaded;
  // The distinct ids of the scheduled log, for `scheduledBytes` of it.
  bool scheduledRead = false;
  bool scheduledDamaged = false;
  std::uint64_t scheduledReadBytes = 0;
  std::uint32_t scheduledRecords = 0;
  std::vector<std::int32_t> scheduled;  // sorted, without repeats
  std::set<std::string> reported;       // damaged files already reported
  std::set<std::uint64_t> damagedRuns;  // found damaged; marked in the next manifest
  std::optional<QelFile> mergeLock;     // held (shared) by every merge being prepared

  std::string path(const std::string& file) const { return folder + "/" + file; }
  std::string runFile(const QelIndexRun& r) const { return path(qelRunName(r.id)); }
  // Where the ids of `r` are: its file, or the scheduled log for the newest
  // run of level 0 while an update that was cut short waits to be finished.
  std::string runSource(const QelIndexRun& r) const {
    if (r.level == 0 && !manifest.runs.empty() && r.id == manifest.runs.back().id &&
        !qelFileExists(runFile(r)) && qelFileExists(path(kIndexScheduled))) {
      return path(kIndexScheduled);
    }
    return runFile(r);
  }
  bool held() const { return qelFileExists(path(kIndexHold)); }

  void forget() {
    stamp = QelFileStamp{};
    scheduledRead = false;
  }

  void reportOnce(const std::string& file, const QelIdFileScan& scan) {
    if (scan.damaged.empty() || !reported.insert(file).second) return;
    report("TextSearch: index " + name.str() + ": " + damageText(file, scan));
  }

  // Reads the manifest when another process (or a failed call) changed it.
  void refresh() {
    const QelFileStamp now = qelFileStamp(path(kIndexManifest));
    if (now == stamp && now.present) return;
    std::optional<QelFile> f = QelFile::openIfExists(path(kIndexManifest), QelFile::readOnly);
    if (!f) {
      throw QelExcFatal(
          "TextSearch", kErrIndexMissing,
          "text-search index " + name.str() + " does not exist (folder " + folder + ")");
    }
    std::optional<QelIndexManifest> m = qelDecodeManifest(f->readAll());
    if (!m) {
      throw QelExcFatal("TextSearch", kErrIndexDamaged,
                        "the manifest of index " + name.str() + " is damaged (" +
                            path(kIndexManifest) + "); \"qelidx check " + name.str() +
                            "\" reads every file of it");
    }
    // Another writer changed the index: its scheduled log may hold other ids
    // even at the same length.
    scheduledRead = false;
    manifest = std::move(*m);
    stamp = now;
  }

  // What only a writer does: finishes an update that stopped between its
  // commit and the rename of the scheduled log, and takes over schedules
  // that completed but were not yet counted in the manifest.
  void recover() {
    if (manifest.runs.empty()) return;
    const QelIndexRun& last = manifest.runs.back();
    if (runSource(last) == path(kIndexScheduled) && manifest.scheduledBytes == 0) {
      qelRenameFile(path(kIndexScheduled), runFile(last));
      scheduledRead = false;
    }
  }

  // Removes run files the manifest does not name (the output of a merge
  // that stopped before its swap), when no process prepares a merge now.
  void removeLeftovers() {
    if (!mergeLock) mergeLock.emplace(path("merge.lock"), QelFile::create);
    if (!mergeLock->tryLock()) return;
    std::set<std::uint64_t> named;
    for (const QelIndexRun& r : manifest.runs) named.insert(r.id);
    for (const std::string& file : qelListFolder(folder)) {
      auto id = qelRunId(file);
      if (id && !named.count(*id)) qelRemoveFile(path(file));
    }
    mergeLock->unlock();
  }

  std::string readFile(const std::string& file) {
    return QelFile(file, QelFile::readOnly).readAll();
  }

  // Adds the ids of run `r` to `all`.
  void loadRun(const QelIndexRun& r) {
    const std::string file = runSource(r);
    std::optional<QelFile> f = QelFile::openIfExists(file, QelFile::readOnly);
    if (!f) {
      if (reported.insert(file).second) {
        report("TextSearch: index " + name.str() + ": " + file + " is missing");
      }
      damagedRuns.insert(r.id);
      return;
    }
    const std::string bytes = f->readAll();
    auto add = [&](const std::int32_t* ids, std::size_t n) { all.add(ids, n); };
    QelIdFileScan scan = r.level == 0 ? qelScanLog(bytes, r.bytes, add) : qelScanRun(bytes, add);
    if (!scan.damaged.empty() || scan.tornBytes > 0) damagedRuns.insert(r.id);
    reportOnce(file, scan);
    loaded.insert(r.id);
  }

  void loadMembership() {
    for (const QelIndexRun& r : manifest.runs) {
      if (!membership || !loaded.count(r.id)) loadRun(r);
    }
    membership = true;
  }

  void readScheduled() {
    if (scheduledRead) return;
    scheduled.clear();
    scheduledRecords = 0;
    if (manifest.scheduledBytes > 0) {
      const std::string bytes = readFile(path(kIndexScheduled));
      QelIdFileScan scan =
          qelScanLog(bytes, manifest.scheduledBytes, [&](const std::int32_t* ids, std::size_t n) {
            scheduled.insert(scheduled.end(), ids, ids + n);
            scheduledRecords += static_cast<std::uint32_t>(n);
          });
      sortUnique(scheduled);
      reportOnce(path(kIndexScheduled), scan);
      scheduledDamaged = !scan.damaged.empty() || scan.tornBytes > 0;
    }
    scheduledReadBytes = manifest.scheduledBytes;
    scheduledRead = true;
  }

  // Makes `next` the index's manifest (the commit point of every change).
  void commit(QelIndexManifest next) {
    next.generation = manifest.generation + 1;
    for (QelIndexRun& r : next.runs) r.damaged = r.damaged || damagedRuns.count(r.id) > 0;
    qelWriteFileDurably(path(kIndexManifest), qelEncodeManifest(next));
    manifest = std::move(next);
    stamp = qelFileStamp(path(kIndexManifest));
  }
};

// A merge of runs of one level into one of the next, prepared outside every
// lock and swapped into the manifest under them.
struct QelFileIndexEngine::Merge {
  QelString name;
  std::string folder;
  std::vector<QelIndexRun> inputs;
  QelIndexRun output;
};

QelFileIndexEngine::QelFileIndexEngine(QelFileIndexEngineOptions options)
    : options_(std::move(options)) {}

QelFileIndexEngine::~QelFileIndexEngine() {
  std::thread t;
  {
    QelMutexLock lock(mutex_);
    t = std::move(merger_);
  }
  if (t.joinable()) t.join();
}

QelFileIndexEngine::State& QelFileIndexEngine::state(const QelString& name) {
  mutex_.assertHeld();
  if (!qelValidFolderName(name.str())) {
    throw QelExcFatal(
        "TextSearch", kErrIndexMissing,
        "\"" + name.str() + "\" is not a valid index name (folder " + qelIndexFolder(name) + ")");
  }
  std::unique_ptr<State>& slot = states_[qelIndexFolder(name)];
  if (slot && slot->lock && qelFileExists(slot->path(kIndexInfo))) return *slot;
  auto fresh = std::make_unique<State>(options_.report);
  fresh->name = name;
  fresh->folder = qelIndexFolder(name);
  std::optional<QelIndexInfoFile> info = qelReadIndexInfo(name);
  if (!info) {
    throw QelExcFatal(
        "TextSearch", kErrIndexMissing,
        "text-search index " + name.str() + " does not exist (folder " + fresh->folder + ")");
  }
  fresh->service = info->libraryServiceName;
  fresh->lock.emplace(fresh->path(kIndexLock), QelFile::create);
  if (!qelFileExists(fresh->path(kIndexManifest)) && qelFileExists(fresh->path("primary.ids"))) {
    FolderLock folderLock(*fresh->lock, true);
    migrate(*fresh);
  }
  slot = std::move(fresh);
  return *slot;
}

// An index of the older version: a primary part (sorted ids, CRC-32), a
// secondary log and a scheduled log (segments 'QELS', CRC-32). It becomes a
// run of level 1 and a scheduled log; the manifest, written last, makes the
// change.
void QelFileIndexEngine::migrate(State& s) {
  mutex_.assertHeld();
  if (qelFileExists(s.path(kIndexManifest))) return;  // another process did it
  const std::string primary = QelFile(s.path("primary.ids"), QelFile::readOnly).readAll();
  std::vector<std::int32_t> ids;
  std::uint32_t count = 0;
  if (primary.size() < 16 || primary.compare(0, 8, "QELPRIM1") != 0 ||
      (std::memcpy(&count, primary.data() + 8, 4), primary.size() != 16 + 4 * std::size_t{count})) {
    throw QelExcFatal("TextSearch", kErrIndexDamaged,
                      "the primary part of index " + s.name.str() + " is damaged (" +
                          s.path("primary.ids") + ")");
  }
  ids.resize(count);
  std::memcpy(ids.data(), primary.data() + 12, 4 * std::size_t{count});
  auto add = [&](const std::int32_t* p, std::size_t n) { ids.insert(ids.end(), p, p + n); };
  if (auto f = QelFile::openIfExists(s.path("secondary.log"), QelFile::readOnly)) {
    std::string bytes = f->readAll();
    qelScanLog(bytes, bytes.size(), add);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  QelIndexManifest m;
  m.generation = 1;
  if (!ids.empty()) {
    const std::string run = qelEncodeRun(ids);
    QelIndexRun r;
    r.id = m.nextRunId++;
    r.level = 1;
    r.records = r.fresh = static_cast<std::uint32_t>(ids.size());
    r.bytes = run.size();
    qelWriteFileDurably(s.runFile(r), run);
    m.runs.push_back(r);
  }
  std::vector<std::int32_t> scheduled;
  if (auto f = QelFile::openIfExists(s.path(kIndexScheduled), QelFile::readOnly)) {
    std::string bytes = f->readAll();
    qelScanLog(bytes, bytes.size(), [&](const std::int32_t* p, std::size_t n) {
      scheduled.insert(scheduled.end(), p, p + n);
    });
  }
  std::string log;
  if (!scheduled.empty()) qelAppendLogSegment(log, scheduled.data(), scheduled.size());
  qelWriteFileDurably(s.path(kIndexScheduled), log);
  m.scheduledBytes = log.size();
  std::sort(scheduled.begin(), scheduled.end());
  m.scheduledCount = static_cast<std::uint32_t>(std::unique(scheduled.begin(), scheduled.end()) -
                                                scheduled.begin());
  qelWriteFileDurably(s.path(kIndexManifest), qelEncodeManifest(m));
  qelWriteFileDurably(s.path(kIndexInfo), qelEncodeIndexInfo(s.service));
  qelRemoveFile(s.path("primary.ids"));
  qelRemoveFile(s.path("secondary.log"));
}

template <class Call>
auto QelFileIndexEngine::withIndex(const QelString& name, bool write, Call&& call) {
  QelMutexLock guard(mutex_);
  State* s = nullptr;
  try {
    s = &state(name);
    FolderLock folderLock(*s->lock, write);
    s->refresh();
    if (write) s->recover();
    return call(*s);
  } catch (const QelExcFileError& e) {
    // What is in memory may be half of a change now: read it anew next time.
    if (s) s->forget();
    if (write && qelPassingError(e.error()))
      throw QelExcNonFatal("TextSearch", kErrIndexIo, e.text());
    throw QelExcFatal("TextSearch", kErrIndexIo, e.text());
  }
}

void QelFileIndexEngine::openIndex(const QelString& name) {
  withIndex(name, false, [](State&) {});
}

QelIndexInfo QelFileIndexEngine::retrieveInfo(const QelString& name) {
  return withIndex(name, false, [](State& s) { return QelIndexInfo{QelString(s.service)}; });
}

QelIndexStatus QelFileIndexEngine::retrieveStatus(const QelString& name) {
  return withIndex(name, false, [](State& s) {
    QelIndexStatus status;
    status.available = s.held() ? 0 : 1;
    status.primaryCount = s.manifest.primaryCount();
    status.secondaryCount = s.manifest.secondaryCount();
    status.scheduledCount = s.manifest.scheduledCount;
    return status;
  });
}

void QelFileIndexEngine::prepare(const QelString& name) {
  withIndex(name, false, [](State& s) { s.loadMembership(); });
}

void QelFileIndexEngine::scheduleDocument(const QelString& name, const QelDocQueue& queue) {
  withIndex(name, true, [&](State& s) {
    if (s.held()) refuseHeld(name);
    std::vector<std::int32_t> batch = queue.toVector();
    if (batch.empty()) return;
    s.readScheduled();
    std::string segment;
    qelAppendLogSegment(segment, batch.data(), batch.size());
    {
      QelFile log(s.path(kIndexScheduled), QelFile::create);
      // Bytes past the valid length are a torn write: the segment goes over them.
      log.writeAt(segment.data(), segment.size(), s.manifest.scheduledBytes);
      log.syncData();
    }
    sortUnique(batch);
    std::vector<std::int32_t> after;
    after.reserve(s.scheduled.size() + batch.size());
    std::set_union(s.scheduled.begin(), s.scheduled.end(), batch.begin(), batch.end(),
                   std::back_inserter(after));
    QelIndexManifest next = s.manifest;
    next.scheduledBytes += segment.size();
    next.scheduledCount = static_cast<std::uint32_t>(after.size());
    s.commit(std::move(next));
    s.scheduledRecords += static_cast<std::uint32_t>(queue.numberOfElements());
    s.scheduled = std::move(after);
    s.scheduledReadBytes = s.manifest.scheduledBytes;
  });
}

void QelFileIndexEngine::update(const QelString& name) {
  withIndex(name, true, [&](State& s) {
    if (s.held()) refuseHeld(name);
    if (s.manifest.scheduledBytes > 0) {
      s.loadMembership();
      s.readScheduled();
      std::vector<std::int32_t> fresh;  // the ids new to the index
      for (std::int32_t id : s.scheduled) {
        if (!s.all.contains(id)) fresh.push_back(id);
      }
      QelIndexRun run;
      run.id = s.manifest.nextRunId;
      run.level = 0;
      run.records = s.scheduledRecords;
      run.fresh = static_cast<std::uint32_t>(fresh.size());
      run.bytes = s.manifest.scheduledBytes;
      if (s.scheduledDamaged) s.damagedRuns.insert(run.id);
      QelIndexManifest next = s.manifest;
      next.runs.push_back(run);
      next.nextRunId += 1;
      next.scheduledBytes = 0;
      next.scheduledCount = 0;
      // The manifest names the run first; its file is the scheduled log
      // until the rename below, which a later call finishes after a crash.
      s.commit(std::move(next));
      s.all.add(fresh.data(), fresh.size());
      s.loaded.insert(run.id);
      s.scheduled.clear();
      s.scheduledRecords = 0;
      s.scheduledReadBytes = 0;
      qelRenameFile(s.path(kIndexScheduled), s.runFile(run));
    }
    mutex_.assertHeld();  // withIndex holds it
    if (!merging_) s.removeLeftovers();
    startMergeIfDue(s);
  });
}

std::shared_ptr<QelFileIndexEngine::Merge> QelFileIndexEngine::dueMerge(State& s) {
  mutex_.assertHeld();
  std::map<std::uint8_t, std::vector<QelIndexRun>> levels;
  for (const QelIndexRun& r : s.manifest.runs) levels[r.level].push_back(r);
  for (auto& [level, runs] : levels) {
    if (runs.size() < kMergeFanIn) continue;
    auto merge = std::make_shared<Merge>();
    merge->name = s.name;
    merge->folder = s.folder;
    merge->inputs = runs;
    merge->output.level = static_cast<std::uint8_t>(level + 1);
    // The output's number is taken now, in the manifest, so that no other
    // process gives it to another run.
    QelIndexManifest next = s.manifest;
    merge->output.id = next.nextRunId++;
    s.commit(std::move(next));
    if (!s.mergeLock) s.mergeLock.emplace(s.path("merge.lock"), QelFile::create);
    s.mergeLock->lock(false);  // no leftovers are removed while it is prepared
    return merge;
  }
  return nullptr;
}

void QelFileIndexEngine::startMergeIfDue(State& s) {
  mutex_.assertHeld();
  if (merging_) return;
  std::shared_ptr<Merge> merge = dueMerge(s);
  if (!merge) return;
  merging_ = true;
  if (inlineMerges_) {
    runMergesInline(merge);
    return;
  }
  // A thread that ended its merges has set merging_ to false under mutex_
  // and takes it no more: joining it cannot wait for this call.
  if (merger_.joinable()) merger_.join();
  merger_ = std::thread([this, merge] { runMerges(merge); });
}

void QelFileIndexEngine::runMerges(std::shared_ptr<Merge> merge) {
  while (merge) {
    const std::optional<std::string> failure = writeMerge(*merge);
    QelMutexLock lock(mutex_);
    merge = swapMerge(merge, failure, false);
  }
}

void QelFileIndexEngine::runMergesInline(std::shared_ptr<Merge> merge) {
  mutex_.assertHeld();
  while (merge) {
    const std::optional<std::string> failure = writeMerge(*merge);
    merge = swapMerge(merge, failure, true);
  }
}

std::optional<std::string> QelFileIndexEngine::writeMerge(Merge& merge) {
  std::vector<std::int32_t> ids;
  std::uint32_t fresh = 0;
  try {
    for (const QelIndexRun& r : merge.inputs) {
      const std::string bytes =
          QelFile(merge.folder + "/" + qelRunName(r.id), QelFile::readOnly).readAll();
      auto add = [&](const std::int32_t* p, std::size_t n) { ids.insert(ids.end(), p, p + n); };
      if (r.level == 0) {
        qelScanLog(bytes, r.bytes, add);
      } else {
        qelScanRun(bytes, add);
      }
      fresh += r.fresh;
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const std::string bytes = qelEncodeRun(ids);
    qelWriteFileDurably(merge.folder + "/" + qelRunName(merge.output.id), bytes);
    merge.output.records = static_cast<std::uint32_t>(ids.size());
    merge.output.fresh = fresh;
    merge.output.bytes = bytes.size();
  } catch (const QelExcFileError& e) {
    return e.text();
  }
  return std::nullopt;
}

std::shared_ptr<QelFileIndexEngine::Merge> QelFileIndexEngine::swapMerge(
    const std::shared_ptr<Merge>& merge, const std::optional<std::string>& failure, bool locked) {
  mutex_.assertHeld();
  const std::string out = merge->folder + "/" + qelRunName(merge->output.id);
  std::shared_ptr<Merge> next;
  try {
    State& s = state(merge->name);
    if (failure) {
      s.mergeLock->unlock();
      throw QelExcFatal("TextSearch", kErrIndexIo, *failure);
    }
    std::optional<FolderLock> folderLock;
    if (!locked) folderLock.emplace(*s.lock, true);
    s.refresh();
    // Another process may have merged these runs meanwhile.
    QelIndexManifest after = s.manifest;
    bool current = true;
    for (const QelIndexRun& in : merge->inputs) {
      auto it = std::find_if(after.runs.begin(), after.runs.end(),
                             [&](const QelIndexRun& r) { return r.id == in.id; });
      if (it == after.runs.end()) {
        current = false;
        break;
      }
      after.runs.erase(it);
    }
    // The output is named in the manifest, or removed, before the lock that
    // keeps it from the removal of leftovers goes.
    if (!current) {
      qelRemoveFile(out);
      s.mergeLock->unlock();
    } else {
      // The merged run stands where the oldest of its inputs stood.
      auto at = std::find_if(after.runs.begin(), after.runs.end(),
                             [&](const QelIndexRun& r) { return r.id > merge->inputs.front().id; });
      after.runs.insert(at, merge->output);
      const bool allLoaded =
          std::all_of(merge->inputs.begin(), merge->inputs.end(),
                      [&](const QelIndexRun& r) { return s.loaded.count(r.id) > 0; });
      s.commit(std::move(after));
      if (allLoaded) s.loaded.insert(merge->output.id);
      s.mergeLock->unlock();
      for (const QelIndexRun& in : merge->inputs) {
        qelRemoveFile(merge->folder + "/" + qelRunName(in.id));
      }
      next = dueMerge(s);  // the level above may be due now
    }
  } catch (const QelException& e) {
    options_.report("TextSearch: index " + merge->name.str() +
                    ": a merge was put off: " + e.text());
  }
  if (!next) merging_ = false;
  return next;
}

void QelFileIndexEngine::waitForMerges() {
  for (;;) {
    std::thread t;
    {
      QelMutexLock lock(mutex_);
      if (!merging_ && !merger_.joinable()) return;
      t = std::move(merger_);
    }
    if (t.joinable()) t.join();
    QelMutexLock lock(mutex_);
    if (!merging_ && !merger_.joinable()) return;
  }
}

void QelFileIndexEngine::create(const QelString& name, const QelString& libraryServiceName) {
  // No lock across the writes: no call finds the index before its info
  // file, written last, is there.
  if (!qelValidFolderName(name.str())) {
    throw QelExcFatal("TextSearch", kErrIndexMissing,
                      "\"" + name.str() + "\" is not a valid index name");
  }
  const std::string dir = qelIndexFolder(name);
  if (qelFileExists(dir + "/" + kIndexInfo)) {
    throw QelExcFatal("TextSearch", kErrIndexExists,
                      "index " + name.str() + " exists already (folder " + dir + ")");
  }
  try {
    qelMakeFolders(dir);
    QelFile(dir + "/" + kIndexLock, QelFile::create);
    qelWriteFileDurably(dir + "/" + kIndexManifest, qelEncodeManifest(QelIndexManifest{}));
    // The info file comes last: an index exists once it is there.
    qelWriteFileDurably(dir + "/" + kIndexInfo, qelEncodeIndexInfo(libraryServiceName.str()));
  } catch (const QelExcFileError& e) {
    throw QelExcFatal("TextSearch", kErrIndexIo, e.text());
  }
  QelMutexLock lock(mutex_);
  states_.erase(dir);
}

void QelFileIndexEngine::hold(const QelString& name) {
  withIndex(name, true, [](State& s) {
    QelFile(s.path(kIndexHold), QelFile::create).syncData();
    qelSyncFolder(s.folder);
  });
}

void QelFileIndexEngine::release(const QelString& name) {
  withIndex(name, true, [](State& s) {
    if (qelRemoveFile(s.path(kIndexHold))) qelSyncFolder(s.folder);
  });
}

std::vector<std::int32_t> QelFileIndexEngine::dump(const QelString& name) {
  return withIndex(name, false, [](State& s) {
    s.loadMembership();
    s.readScheduled();
    std::vector<std::int32_t> out = s.all.sorted();
    for (std::int32_t id : s.scheduled) {
      if (!s.all.contains(id)) out.push_back(id);
    }
    return out;
  });
}

std::vector<std::string> QelFileIndexEngine::check(const QelString& name) {
  std::vector<std::string> problems;
  const std::string dir = qelIndexFolder(name);
  auto whole = [&](const std::string& file) -> std::optional<std::string> {
    std::optional<QelFile> f = QelFile::openIfExists(file, QelFile::readOnly);
    if (!f) {
      problems.push_back(file + " is missing");
      return std::nullopt;
    }
    return f->readAll();
  };
  auto ignore = [](const std::int32_t*, std::size_t) {};
  if (auto info = whole(dir + "/" + kIndexInfo); info && !qelDecodeIndexInfo(*info)) {
    problems.push_back(dir + "/" + kIndexInfo + " is damaged");
  }
  auto bytes = whole(dir + "/" + kIndexManifest);
  if (!bytes) return problems;
  std::optional<QelIndexManifest> m = qelDecodeManifest(*bytes);
  if (!m) {
    problems.push_back(dir + "/" + kIndexManifest + " is damaged");
    return problems;
  }
  std::set<std::uint64_t> named;
  for (const QelIndexRun& r : m->runs) {
    named.insert(r.id);
    std::string file = dir + "/" + qelRunName(r.id);
    if (r.level == 0 && r.id == m->runs.back().id && !qelFileExists(file) &&
        m->scheduledBytes == 0) {
      file = dir + "/" + kIndexScheduled;  // an update the next call finishes
    }
    auto run = whole(file);
    if (!run) continue;
    QelIdFileScan scan =
        r.level == 0 ? qelScanLog(*run, r.bytes, ignore) : qelScanRun(*run, ignore);
    if (!scan.damaged.empty()) problems.push_back(damageText(file, scan));
    if (scan.tornBytes > 0) {
      problems.push_back(file + " ends " + std::to_string(scan.tornBytes) +
                         " bytes short of its length in the manifest");
    }
  }
  for (const std::string& file : qelListFolder(dir)) {
    auto id = qelRunId(file);
    if (id && !named.count(*id)) {
      problems.push_back(dir + "/" + file +
                         " is not part of the index (left by a merge that stopped; the next "
                         "update removes it)");
    }
  }
  if (m->scheduledBytes > 0) {
    if (auto log = whole(dir + "/" + kIndexScheduled)) {
      QelIdFileScan scan = qelScanLog(*log, m->scheduledBytes, ignore);
      if (!scan.damaged.empty()) problems.push_back(damageText(dir + "/" + kIndexScheduled, scan));
      if (scan.tornBytes > 0) {
        problems.push_back(dir + "/" + kIndexScheduled + " ends " + std::to_string(scan.tornBytes) +
                           " bytes short of its length");
      }
    }
  }
  return problems;
}

std::vector<std::string> QelFileIndexEngine::knownDamage(const QelString& name) {
  return withIndex(name, false, [](State& s) {
    std::vector<std::string> out;
    for (const QelIndexRun& r : s.manifest.runs) {
      if (r.damaged) out.push_back(s.runFile(r));
    }
    return out;
  });
}
