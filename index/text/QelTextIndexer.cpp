// SPDX-License-Identifier: GPL-2.0-or-later
// QelTextIndexer: the indexing thread of a text index, its commits and its
// lines.
#include "index/text/QelTextIndexer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "index/text/QelTextShards.h"
#include "index/text/QelXapianText.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "store/QelDocumentStore.h"

namespace {

// How far the workers may prepare ahead of the thread that writes: enough
// to go on while it commits, little beside the database's own buffers.
constexpr std::size_t kPrepareWindow = 64;
constexpr std::size_t kPrepareAheadBytes = 32u << 20;

// The time `seconds` from now.
std::chrono::steady_clock::time_point after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

}  // namespace

QelTextIndexer::QelTextIndexer(const QelXapianEngineOptions& options, QelString name,
                               QelIndexInfoFile info, QelScheduledLog& log)
    : options_(options),
      name_(std::move(name)),
      folder_(log.folder()),
      info_(std::move(info)),
      shardCount_(info_.shards),
      log_(log) {
  if (options_.threadStartSeamForTesting) options_.threadStartSeamForTesting("indexer");
  thread_ = std::thread([this] { run(); });
}

QelTextIndexer::~QelTextIndexer() {
  requestStop(true);
  join();
}

void QelTextIndexer::wake() {
  QelMutexLock lock(m_);
  idle_ = false;
  wake_.notifyAll();
}

void QelTextIndexer::requestStop(bool commit) {
  QelMutexLock lock(m_);
  if (!stop_) commitAtStop_ = commit;
  stop_ = true;
  wake_.notifyAll();
}

void QelTextIndexer::join() {
  if (thread_.joinable()) thread_.join();
}

bool QelTextIndexer::waitUntilIndexed(double seconds) {
  const Clock::time_point deadline = after(seconds);
  QelMutexLock lock(m_);
  while (!(idle_ && log_.waiting() <= 0)) {
    if (!idleChanged_.waitUntil(m_, deadline)) return idle_ && log_.waiting() <= 0;
  }
  return true;
}

void QelTextIndexer::say(const std::string& line) {
  options_.report("TextSearch: index " + name_.str() + ": " + line);
}

// Says `line` unless a line of `kind` was said less than a minute ago;
// true when it did.
bool QelTextIndexer::sayAtMostEachMinute(const std::string& kind, const std::string& line) {
  std::unique_ptr<QelLineLimiter>& limiter = limiters_[kind];
  if (!limiter) limiter = std::make_unique<QelLineLimiter>(std::chrono::minutes(1));
  if (!limiter->count().due) return false;
  say(line);
  return true;
}

bool QelTextIndexer::stopping() {
  QelMutexLock lock(m_);
  return stop_;
}

bool QelTextIndexer::commitsAtStop() {
  QelMutexLock lock(m_);
  return commitAtStop_;
}

// Waits up to `seconds` or until stopped; true when stopped.
bool QelTextIndexer::pause(double seconds) {
  const Clock::time_point deadline = after(seconds);
  QelMutexLock lock(m_);
  while (!stop_ && wake_.waitUntil(m_, deadline)) {
  }
  return stop_;
}

bool QelTextIndexer::held() const { return qelFileExists(folder_ + "/" + kIndexHold); }

void QelTextIndexer::openDatabase() {
  for (unsigned s : qelRecoverTextShards(folder_, shardCount_)) {
    say("shard " + std::to_string(s) + " of the index is back in " +
        qelTextShardFolder(folder_, s) + ", from where a compaction that stopped had left it");
  }
  // The shards there are opened first: a shard is made only while no
  // other holds a commit (the first start, or one that stopped while it
  // made them), never beside committed ones in place of a lost folder.
  std::vector<std::optional<Xapian::WritableDatabase>> opened(shardCount_);
  auto openShard = [&](unsigned s) {
    const std::string path = qelTextShardFolder(folder_, s);
    while (!opened[s]) {
      try {
        opened[s].emplace(path, Xapian::DB_CREATE_OR_OPEN | Xapian::DB_BACKEND_GLASS);
      } catch (const Xapian::DatabaseLockError& e) {
        failing_ = true;
        sayAtMostEachMinute("lock", "the database " + path + " is locked by another writer (" +
                                        e.get_msg() + "); trying again every 2 s");
        if (pause(2)) return false;
      }
    }
    return true;
  };
  std::vector<unsigned> missing;
  bool committed = false;
  for (unsigned s = 0; s < shardCount_; ++s) {
    if (!qelFileExists(qelTextShardFolder(folder_, s))) {
      missing.push_back(s);
      continue;
    }
    if (!openShard(s)) return;
    committed = committed || !opened[s]->get_metadata(kTextPositionKey).empty();
  }
  if (committed && !missing.empty()) {
    const std::string path = qelTextShardFolder(folder_, missing.front());
    throw QelExcFatal("TextSearch", kErrIndexIo,
                      "the folder of shard " + std::to_string(missing.front()) + " (" + path +
                          ") is missing while the other shards hold committed documents: "
                          "put it back, or make the index again; nothing is indexed until then");
  }
  for (unsigned s : missing) {
    if (!openShard(s)) return;
  }
  const std::vector<std::uint64_t> generations = qelTextLogGenerations(folder_);
  const QelTextPosition first{generations.empty() ? 1 : generations.front(), 0, 0};
  std::vector<QelTextPosition> positions;
  for (unsigned s = 0; s < shardCount_; ++s) {
    QelTextPosition p = qelDecodeTextPosition(opened[s]->get_metadata(kTextPositionKey));
    if (p.generation == 0 || p.generation > log_.end().generation) {
      // Nothing committed yet, or logs that are not those the position was
      // taken in (removed by hand): index all the logs hold, once more.
      p = first;
    }
    positions.push_back(p);
    shards_.push_back(std::make_unique<QelTextShardWriter>(s, std::move(*opened[s]),
                                                           options_.shardCommitSeamForTesting));
  }
  position_ = *std::max_element(positions.begin(), positions.end(), qelTextPositionBefore);
  catchUp(positions);
  for (std::uint64_t g : generations) {
    if (g < position_.generation) qelRemoveFile(log_.path(g));  // indexed and committed before
  }
  std::uint32_t documents = 0;
  for (const auto& shard : shards_) documents += shard->documents();
  primary_ = documents;
  secondary_ = 0;
  log_.recount(position_);
  failing_ = false;
}

// Brings each shard whose commit is behind position_ (a crash came between
// two shards' commits) up to it: its documents between the two positions
// are indexed and committed; the other shards have them already.
void QelTextIndexer::catchUp(const std::vector<QelTextPosition>& positions) {
  for (unsigned s = 0; s < shardCount_; ++s) {
    if (!qelTextPositionBefore(positions[s], position_)) continue;
    std::unordered_set<std::int32_t> seen;
    std::vector<std::int32_t> order;
    for (std::int32_t id : qelTextIdsBetween(folder_, positions[s], position_)) {
      if (id > 0 && qelTextShardOf(id, shardCount_) == s && seen.insert(id).second) {
        order.push_back(id);
      }
    }
    if (shardCount_ > 1) {
      say("shard " + std::to_string(s) + " resumes from its own last commit: " +
          std::to_string(order.size()) + " documents indexed again");
    }
    preparer_->start(order);
    for (std::size_t i = 0; i < order.size(); ++i) indexOne(preparer_->take());
    shards_[s]->commit(position_);
    shards_[s]->wait();
  }
  dirty_ = false;
}

// Makes what is indexed searchable, with the position it reached: every
// shard commits (side by side), then the counts are read.
void QelTextIndexer::commit() {
  for (const auto& shard : shards_) shard->commit(position_);
  std::uint32_t documents = 0;
  for (const auto& shard : shards_) {
    shard->wait();
    documents += shard->documents();
  }
  dirty_ = false;
  primary_ = documents;
  lastCommit_ = Clock::now();
  commitFailing_ = false;
  const std::uint64_t missingNow = missing_;
  if (missingNow > missingSaid_ &&
      sayAtMostEachMinute("missing", std::to_string(missingNow - missingSaid_) +
                                         " ids had no document in the store of webspace " +
                                         options_.webspace +
                                         " (removed, or never stored): they are not searchable")) {
    missingSaid_ = missingNow;
  }
}

// Drops what is not committed; the next open goes on from the last commit
// of each shard.
void QelTextIndexer::discard() {
  shards_.clear();  // each cancels its transaction in progress
  dirty_ = false;
  if (preparer_) preparer_->abandon();
  secondary_ = 0;
}

void QelTextIndexer::indexOne(QelPreparedDocument p) {
  if (p.missing) {
    // An id below 1 is in no shard, and has nothing to remove.
    if (p.id > 0) {
      dirty_ = true;
      shards_[qelTextShardOf(p.id, shardCount_)]->remove(qelTextIdTerm(p.id));
    }
    ++missing_;
    return;
  }
  if (p.id <= 0) {
    sayAtMostEachMinute("refused", "document " + std::to_string(p.id) + " (" + p.url +
                                       ") is left out: an id is a number from 1");
    return;
  }
  dirty_ = true;
  shards_[qelTextShardOf(p.id, shardCount_)]->replace(qelTextLocalDocid(p.id, shardCount_),
                                                      std::move(p.document));
}

// Takes what the log holds after the position and indexes it; false when
// there was nothing to take.
bool QelTextIndexer::takeAndIndex() {
  const QelScheduledLog::End end = log_.end();
  std::optional<std::uint64_t> to;
  if (position_.generation == end.generation) {
    if (position_.offset >= end.offset) return false;
    to = end.offset;
  }
  QelScheduledLog::Taken t =
      QelScheduledLog::read(log_.path(position_.generation), position_.offset, to);
  if (t.damaged) {
    sayAtMostEachMinute("damage", log_.path(position_.generation) +
                                      " holds a damaged segment; its intact segments are indexed");
  }
  const std::size_t skip = std::min<std::size_t>(position_.skip, t.ids.size());
  if (t.ids.size() == skip && position_.generation < end.generation) {
    // A log that is done: on to the next one, and the done one goes once
    // every shard committed past it (commit() throws otherwise).
    const std::uint64_t done = position_.generation;
    std::vector<std::uint64_t> generations = qelTextLogGenerations(folder_);
    auto next = std::upper_bound(generations.begin(), generations.end(), done);
    position_ = QelTextPosition{next == generations.end() ? end.generation : *next, 0, 0};
    commit();
    qelRemoveFile(log_.path(done));
    return true;
  }
  log_.taken(static_cast<std::int64_t>(t.ids.size() - skip));
  // An id that waits more than once is indexed once, at its first place.
  std::unordered_set<std::int32_t> todo;
  std::vector<std::int32_t> order;
  for (std::size_t i = skip; i < t.ids.size(); ++i) {
    if (todo.insert(t.ids[i]).second) order.push_back(t.ids[i]);
  }
  secondary_ = static_cast<std::uint32_t>(todo.size());
  preparer_->start(std::move(order));
  for (std::size_t i = skip; i < t.ids.size(); ++i) {
    if (todo.erase(t.ids[i]) > 0) indexOne(preparer_->take());
    const bool stopped = stopping();
    if (stopped && !commitsAtStop()) {  // as a crash would: nothing more
      preparer_->abandon();
      return true;
    }
    if (stopped ||
        Clock::now() - lastCommit_ >= std::chrono::duration<double>(options_.commitSeconds)) {
      position_.skip = i + 1;
      commit();
      secondary_ = static_cast<std::uint32_t>(todo.size());
      if (stopped) {
        preparer_->abandon();
        return true;
      }
    }
  }
  position_ = QelTextPosition{position_.generation, t.end, 0};
  commit();
  secondary_ = 0;
  return true;
}

void QelTextIndexer::work() {
  for (;;) {
    // A long log is followed by a new one, held or not: the long one is
    // read to its end and removed once every shard is past it.
    log_.rotateIfLong(options_.rotateBytes);
    if (held()) {
      if (pause(1)) return;
      continue;
    }
    if (takeAndIndex()) {
      if (stopping()) return;
      continue;
    }
    auto nothingNew = [&] {
      const QelScheduledLog::End end = log_.end();
      return end.generation == position_.generation && end.offset <= position_.offset;
    };
    const Clock::time_point deadline = after(1);
    QelMutexLock lock(m_);
    if (stop_) return;
    if (nothingNew()) {
      idle_ = true;
      idleChanged_.notifyAll();
      while (!stop_ && nothingNew() && wake_.waitUntil(m_, deadline)) {
      }
      idle_ = false;
      if (stop_) return;
    }
  }
}

void QelTextIndexer::run() {
  while (!stopping()) {
    try {
      // Workers that cannot be started (too many threads) are said and
      // tried again, as a failed open.
      if (!preparer_) {
        if (options_.threadStartSeamForTesting) options_.threadStartSeamForTesting("preparer");
        const unsigned threads = options_.prepareThreads > 0 ? options_.prepareThreads
                                                             : QelTextPreparer::defaultThreads();
        preparer_ = std::make_unique<QelTextPreparer>(
            QelDocumentStore::pathFor(options_.webspace), info_.language, threads, kPrepareWindow,
            kPrepareAheadBytes, [this](const std::string& line) { say(line); });
      }
      openDatabase();
      if (shards_.empty()) break;  // stopped while a database was locked
      work();
      if (commitsAtStop() && dirty_) commit();
    } catch (const Xapian::Error& e) {
      commitFailing_ = true;
      sayAtMostEachMinute(e.get_type(), "indexing stopped: " + qelXapianText(e) +
                                            "; what is not committed is indexed again");
    } catch (const QelException& e) {
      commitFailing_ = true;
      sayAtMostEachMinute(e.text(), "indexing stopped: " + std::string(e.text()) +
                                        "; what is not committed is indexed again");
    } catch (const std::exception& e) {
      commitFailing_ = true;
      sayAtMostEachMinute(e.what(), std::string("indexing stopped: ") + e.what());
    }
    discard();
    if (stopping()) break;
    pause(1);
  }
  discard();
  preparer_.reset();
  QelMutexLock lock(m_);
  idle_ = false;
  idleChanged_.notifyAll();
}
