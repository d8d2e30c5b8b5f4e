// QelXapianIndexEngine: the scheduled log, the indexing thread and its
// commits.
#include "index/text/QelXapianIndexEngine.h"

#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "index/QelIndexFiles.h"
#include "index/text/QelTextIndexLayout.h"
#include "index/text/QelTextPreparer.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "kernel/os/QelOsProcess.h"
#include "store/QelDocumentStore.h"

namespace {

using Clock = std::chrono::steady_clock;

// How far the workers may prepare ahead of the thread that writes: enough
// to go on while it commits, little beside the database's own buffers.
constexpr std::size_t kPrepareWindow = 64;
constexpr std::size_t kPrepareAheadBytes = 32u << 20;

// What a disk may let through later: a batch that failed so may be offered
// again.
bool passing(int err) {
  return err == ENOSPC || err == EDQUOT || err == EMFILE || err == ENFILE || err == EIO;
}

// The records of log `file` from `from` up to `to` (the file's end when
// `to` is null), in log order, and where the intact part ends.
struct Taken {
  std::vector<std::int32_t> ids;
  std::uint64_t end = 0;
  bool damaged = false;
};
Taken readLog(const std::string& file, std::uint64_t from, std::optional<std::uint64_t> to) {
  Taken t;
  t.end = from;
  std::optional<QelFile> f = QelFile::openIfExists(file, QelFile::readOnly);
  if (!f) return t;
  const std::uint64_t end = to ? *to : f->size();
  if (end <= from) return t;
  std::string bytes(end - from, '\0');
  bytes.resize(f->readAt(bytes.data(), bytes.size(), from));
  QelIdFileScan scan = qelScanLog(bytes, bytes.size(), [&](const std::int32_t* p, std::size_t n) {
    t.ids.insert(t.ids.end(), p, p + n);
  });
  t.end = from + bytes.size() - scan.tornBytes;
  t.damaged = !scan.damaged.empty();
  return t;
}

// Xapian's words for `e`: its kind, its message and the system's reason.
std::string xapianText(const Xapian::Error& e) {
  std::string text = e.get_type() + std::string(": ") + e.get_msg();
  if (const char* reason = e.get_error_string()) text += std::string(" (") + reason + ")";
  return text;
}

// Records in the logs of `folder` after `position`; log `lastGeneration`
// is read up to `lastEnd` only.
std::int64_t recordsAfter(const std::string& folder, const QelTextPosition& position,
                          std::uint64_t lastGeneration, std::optional<std::uint64_t> lastEnd) {
  std::int64_t n = 0;
  for (std::uint64_t g : qelTextLogGenerations(folder)) {
    if (g < position.generation) continue;
    std::optional<std::uint64_t> to;
    if (g == lastGeneration) to = lastEnd;
    const std::uint64_t from = g == position.generation ? position.offset : 0;
    Taken t = readLog(qelTextLogPath(folder, g), from, to);
    std::int64_t records = static_cast<std::int64_t>(t.ids.size());
    if (g == position.generation) {
      records -= std::min<std::int64_t>(records, static_cast<std::int64_t>(position.skip));
    }
    n += records;
  }
  return n;
}

bool validName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

QelIndexInfoFile readInfo(const QelString& name, const std::string& folder) {
  std::optional<QelFile> f = QelFile::openIfExists(folder + "/" + kIndexInfo, QelFile::readOnly);
  if (!validName(name.str()) || !f) {
    throw QelExcFatal(
        "TextSearch", kErrIndexMissing,
        "text-search index " + name.str() + " does not exist (folder " + folder + ")");
  }
  std::optional<QelIndexInfoFile> info = qelDecodeIndexInfoFile(f->readAll());
  if (!info) {
    throw QelExcFatal(
        "TextSearch", kErrIndexDamaged,
        "the info file of index " + name.str() + " is damaged (" + folder + "/" + kIndexInfo + ")");
  }
  return *info;
}

}  // namespace

struct QelXapianIndexEngine::State {
  State(const QelXapianEngineOptions& o, const QelString& n) : options(o), name(n) {
    folder = qelIndexFolder(name);
  }

  const QelXapianEngineOptions& options;
  QelString name;
  std::string folder;
  QelIndexInfoFile info;

  std::mutex m;
  std::condition_variable wake;  // the thread waits on it for work
  std::condition_variable idleChanged;
  // Guarded by m: the log being written and where its intact part ends.
  std::uint64_t writeGeneration = 1;
  std::uint64_t writeEnd = 0;
  std::optional<QelFile> writer;
  bool stop = false;
  bool commitAtStop = true;
  bool idle = false;  // all taken, all committed

  // Written by the thread (and scheduleDocument for `waiting`), read by
  // status without a lock.
  std::atomic<std::int64_t> waiting{0};
  std::atomic<std::uint32_t> primary{0};
  std::atomic<std::uint32_t> secondary{0};
  std::atomic<bool> failing{false};        // the database cannot be opened
  std::atomic<bool> commitFailing{false};  // from a failed commit to the next good one
  std::atomic<std::uint64_t> missing{0};

  std::thread thread;

  // The thread's own.
  std::optional<Xapian::WritableDatabase> db;
  bool inTransaction = false;
  QelTextPosition position;
  std::unique_ptr<QelTextPreparer> preparer;      // while the thread runs
  std::map<std::string, Clock::time_point> said;  // last time of each kind of line
  std::uint64_t missingSaid = 0;
  Clock::time_point lastCommit = Clock::now();

  std::string log(std::uint64_t generation) const { return qelTextLogPath(folder, generation); }
  bool held() const { return qelFileExists(folder + "/" + kIndexHold); }

  void say(const std::string& line) {
    const std::string text = "TextSearch: index " + name.str() + ": " + line;
    if (options.report) {
      options.report(text);
    } else {
      osPrintLine(text);
    }
  }
  // Says `line` unless a line of `kind` was said less than a minute ago;
  // true when it did.
  bool sayAtMostEachMinute(const std::string& kind, const std::string& line) {
    const auto now = Clock::now();
    auto it = said.find(kind);
    if (it != said.end() && now - it->second < std::chrono::minutes(1)) return false;
    said[kind] = now;
    say(line);
    return true;
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(m);
    return stop;
  }
  // Waits up to `seconds` or until stopped; true when stopped.
  bool pause(double seconds) {
    std::unique_lock<std::mutex> lock(m);
    wake.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stop; });
    return stop;
  }

  // Opens the log to write at the end of its intact part (a torn tail of a
  // crash is cut off). Takes m.
  void openWriter() {
    std::vector<std::uint64_t> generations = qelTextLogGenerations(folder);
    std::lock_guard<std::mutex> lock(m);
    writeGeneration = generations.empty() ? 1 : generations.back();
    writeEnd = readLog(log(writeGeneration), 0, std::nullopt).end;
    const bool made = !qelFileExists(log(writeGeneration));
    writer.emplace(log(writeGeneration), QelFile::create);
    // A synced batch must not vanish with the name of a log made just now.
    if (made) qelSyncFolder(folder);
    if (writer->size() != writeEnd) {
      writer->truncate(writeEnd);
      writer->syncData();
    }
  }

  // Records in the logs after `position`, up to the end being written (m held).
  std::int64_t countWaiting() { return recordsAfter(folder, position, writeGeneration, writeEnd); }

  void openDatabase() {
    while (!db) {
      try {
        db.emplace(qelTextDatabaseFolder(folder),
                   Xapian::DB_CREATE_OR_OPEN | Xapian::DB_BACKEND_GLASS);
      } catch (const Xapian::DatabaseLockError& e) {
        failing = true;
        sayAtMostEachMinute("lock", "the database " + qelTextDatabaseFolder(folder) +
                                        " is locked by another writer (" + e.get_msg() +
                                        "); trying again every 2 s");
        if (pause(2)) return;
      }
    }
    position = qelDecodeTextPosition(db->get_metadata(kTextPositionKey));
    std::vector<std::uint64_t> generations = qelTextLogGenerations(folder);
    bool ahead = false;
    {
      std::lock_guard<std::mutex> lock(m);
      ahead = position.generation > writeGeneration;
    }
    if (position.generation == 0 || ahead) {
      // Nothing committed yet, or logs that are not those the position was
      // taken in (removed by hand): index all the logs hold, once more.
      position = QelTextPosition{generations.empty() ? 1 : generations.front(), 0, 0};
    }
    for (std::uint64_t g : qelTextLogGenerations(folder)) {
      if (g < position.generation) qelRemoveFile(log(g));  // indexed and committed before
    }
    primary = static_cast<std::uint32_t>(db->get_doccount());
    secondary = 0;
    std::lock_guard<std::mutex> lock(m);
    waiting = countWaiting();
    failing = false;
  }

  void begin() {
    if (!inTransaction) {
      db->begin_transaction(true);
      inTransaction = true;
    }
  }

  // Makes what is indexed searchable, with the position it reached.
  void commit() {
    begin();
    db->set_metadata(kTextPositionKey, qelEncodeTextPosition(position));
    db->commit_transaction();
    inTransaction = false;
    primary = static_cast<std::uint32_t>(db->get_doccount());
    lastCommit = Clock::now();
    commitFailing = false;
    const std::uint64_t missingNow = missing;
    if (missingNow > missingSaid &&
        sayAtMostEachMinute(
            "missing", std::to_string(missingNow - missingSaid) +
                           " ids had no document in the store of webspace " + options.webspace +
                           " (removed, or never stored): they are not searchable")) {
      missingSaid = missingNow;
    }
  }

  // Drops what is not committed; the next open goes on from the last commit.
  void discard() {
    if (db) {
      try {
        db->close();  // a transaction in progress is cancelled
      } catch (const Xapian::Error&) {
      }
    }
    db.reset();
    inTransaction = false;
    if (preparer) preparer->abandon();
    secondary = 0;
  }

  void indexOne(QelPreparedDocument p) {
    begin();
    if (p.missing) {
      db->delete_document(qelTextIdTerm(p.id));
      ++missing;
      return;
    }
    try {
      db->replace_document(static_cast<Xapian::docid>(p.id), p.document);
    } catch (const Xapian::InvalidArgumentError& e) {
      // A document Xapian refuses would stop the engine at every attempt:
      // it is left out, and said.
      db->delete_document(qelTextIdTerm(p.id));
      sayAtMostEachMinute("refused", "document " + std::to_string(p.id) + " (" + p.url +
                                         ") is left out: " + e.get_msg());
    }
  }

  // Takes what the log holds after the position and indexes it; false when
  // there was nothing to take.
  bool takeAndIndex() {
    std::uint64_t generation = 0, end = 0;
    {
      std::lock_guard<std::mutex> lock(m);
      generation = writeGeneration;
      end = writeEnd;
    }
    std::optional<std::uint64_t> to;
    if (position.generation == generation) {
      if (position.offset >= end) return false;
      to = end;
    }
    Taken t = readLog(log(position.generation), position.offset, to);
    if (t.damaged) {
      sayAtMostEachMinute(
          "damage",
          log(position.generation) + " holds a damaged segment; its intact segments are indexed");
    }
    const std::size_t skip = std::min<std::size_t>(position.skip, t.ids.size());
    if (t.ids.size() == skip && position.generation < generation) {
      // A log that is done: on to the next one.
      std::vector<std::uint64_t> generations = qelTextLogGenerations(folder);
      auto next = std::upper_bound(generations.begin(), generations.end(), position.generation);
      position = QelTextPosition{next == generations.end() ? generation : *next, 0, 0};
      commit();
      return true;
    }
    waiting -= static_cast<std::int64_t>(t.ids.size() - skip);
    // An id that waits more than once is indexed once, at its first place.
    std::unordered_set<std::int32_t> todo;
    std::vector<std::int32_t> order;
    for (std::size_t i = skip; i < t.ids.size(); ++i) {
      if (todo.insert(t.ids[i]).second) order.push_back(t.ids[i]);
    }
    secondary = static_cast<std::uint32_t>(todo.size());
    preparer->start(std::move(order));
    for (std::size_t i = skip; i < t.ids.size(); ++i) {
      if (todo.erase(t.ids[i]) > 0) indexOne(preparer->take());
      const bool stopped = stopping();
      if (stopped && !commitsAtStop()) {  // as a crash would: nothing more
        preparer->abandon();
        return true;
      }
      if (stopped ||
          Clock::now() - lastCommit >= std::chrono::duration<double>(options.commitSeconds)) {
        position.skip = i + 1;
        commit();
        secondary = static_cast<std::uint32_t>(todo.size());
        if (stopped) {
          preparer->abandon();
          return true;
        }
      }
    }
    position = QelTextPosition{position.generation, t.end, 0};
    commit();
    secondary = 0;
    return true;
  }

  // Begins a new log once the current one is wholly indexed and long.
  void rotateIfDone() {
    std::uint64_t old = 0;
    {
      std::lock_guard<std::mutex> lock(m);
      if (writeEnd < options.rotateBytes || position.generation != writeGeneration ||
          position.offset != writeEnd) {
        return;
      }
      old = writeGeneration;
      QelFile next(log(old + 1), QelFile::create);
      qelSyncFolder(folder);
      writer.emplace(std::move(next));
      writeGeneration = old + 1;
      writeEnd = 0;
    }
    position = QelTextPosition{old + 1, 0, 0};
    commit();
    qelRemoveFile(log(old));
  }
  bool commitsAtStop() {
    std::lock_guard<std::mutex> lock(m);
    return commitAtStop;
  }

  void work() {
    for (;;) {
      if (held()) {
        if (pause(1)) return;
        continue;
      }
      if (takeAndIndex()) {
        if (stopping()) return;
        continue;
      }
      rotateIfDone();
      std::unique_lock<std::mutex> lock(m);
      if (stop) return;
      if (writeGeneration == position.generation && writeEnd <= position.offset) {
        idle = true;
        idleChanged.notify_all();
        wake.wait_for(lock, std::chrono::seconds(1), [&] {
          return stop || writeGeneration != position.generation || writeEnd > position.offset;
        });
        idle = false;
        if (stop) return;
      }
    }
  }

  void run() {
    const unsigned threads =
        options.prepareThreads > 0 ? options.prepareThreads : QelTextPreparer::defaultThreads();
    preparer = std::make_unique<QelTextPreparer>(
        QelDocumentStore::pathFor(options.webspace), info.language, threads, kPrepareWindow,
        kPrepareAheadBytes, [this](const std::string& line) { say(line); });
    while (!stopping()) {
      try {
        openDatabase();
        if (!db) break;  // stopped while the database was locked
        work();
        if (commitsAtStop() && inTransaction) commit();
      } catch (const Xapian::Error& e) {
        commitFailing = true;
        sayAtMostEachMinute(e.get_type(), "indexing stopped: " + xapianText(e) +
                                              "; what is not committed is indexed again");
      } catch (const QelException& e) {
        commitFailing = true;
        sayAtMostEachMinute(e.text(), "indexing stopped: " + std::string(e.text()) +
                                          "; what is not committed is indexed again");
      } catch (const std::exception& e) {
        commitFailing = true;
        sayAtMostEachMinute(e.what(), std::string("indexing stopped: ") + e.what());
      }
      discard();
      if (stopping()) break;
      pause(1);
    }
    discard();
    preparer.reset();
    std::lock_guard<std::mutex> lock(m);
    idle = false;
    idleChanged.notify_all();
  }
};

QelXapianIndexEngine::QelXapianIndexEngine(QelXapianEngineOptions options)
    : options_(std::move(options)) {}

QelXapianIndexEngine::~QelXapianIndexEngine() { stopAll(true); }

QelXapianIndexEngine::State& QelXapianIndexEngine::state(const QelString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = states_.find(name.str());
  if (found != states_.end()) return *found->second;
  auto s = std::make_unique<State>(options_, name);
  s->info = readInfo(name, s->folder);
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
    qelWriteFileDurably(s->folder + "/" + kIndexInfo, qelEncodeIndexInfoFile(s->info));
  } else if (s->info.webspace != options_.webspace) {
    throw QelExcFatal("TextSearch", kErrIndexWebspace,
                      "text-search index " + name.str() + " holds the documents of webspace " +
                          s->info.webspace + ", so webspace " + options_.webspace +
                          " cannot use it: give " + options_.webspace +
                          " an index of its own in qel.ini");
  }
  s->openWriter();
  State* raw = s.get();
  s->thread = std::thread([raw] { raw->run(); });
  states_.emplace(name.str(), std::move(s));
  return *raw;
}

void QelXapianIndexEngine::openIndex(const QelString& name) { state(name); }

QelIndexInfo QelXapianIndexEngine::retrieveInfo(const QelString& name) {
  return QelIndexInfo{QelString(state(name).info.libraryServiceName)};
}

QelIndexStatus QelXapianIndexEngine::retrieveStatus(const QelString& name) {
  State& s = state(name);
  QelIndexStatus status;
  const std::int64_t waiting = std::max<std::int64_t>(0, s.waiting.load());
  status.available = !s.held() && !s.failing.load() && !s.commitFailing.load() &&
                     static_cast<std::uint64_t>(waiting) <= options_.backlogBound;
  status.primaryCount = s.primary.load();
  status.secondaryCount = s.secondary.load();
  status.scheduledCount = static_cast<std::uint32_t>(std::min<std::int64_t>(waiting, UINT32_MAX));
  return status;
}

void QelXapianIndexEngine::scheduleDocument(const QelString& name, const QelDocQueue& queue) {
  State& s = state(name);
  if (s.held()) {
    throw QelExcNonFatal("TextSearch", kErrIndexHeld,
                         "index " + name.str() + " is held by an administrator");
  }
  std::vector<std::int32_t> batch = queue.toVector();
  if (batch.empty()) return;
  std::string segment;
  qelAppendLogSegment(segment, batch.data(), batch.size());
  std::lock_guard<std::mutex> lock(s.m);
  try {
    // Bytes past the intact end are a failed write: the segment goes over them.
    s.writer->writeAt(segment.data(), segment.size(), s.writeEnd);
    s.writer->syncData();
  } catch (const QelExcFileError& e) {
    if (passing(e.error())) throw QelExcNonFatal("TextSearch", kErrIndexIo, e.text());
    throw QelExcFatal("TextSearch", kErrIndexIo, e.text());
  }
  s.writeEnd += segment.size();
  s.waiting += static_cast<std::int64_t>(batch.size());
  s.idle = false;
  s.wake.notify_all();
}

void QelXapianIndexEngine::update(const QelString& name) {
  State& s = state(name);
  std::lock_guard<std::mutex> lock(s.m);
  s.wake.notify_all();
}

void QelXapianIndexEngine::stopAll(bool commit) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [name, s] : states_) {
    std::lock_guard<std::mutex> stateLock(s->m);
    s->stop = true;
    s->commitAtStop = commit;
    s->wake.notify_all();
  }
  for (auto& [name, s] : states_) {
    if (s->thread.joinable()) s->thread.join();
  }
}

void QelXapianIndexEngine::finish() { stopAll(true); }

void QelXapianIndexEngine::abandonForTesting() { stopAll(false); }

std::uint64_t QelXapianIndexEngine::missingDocuments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& [name, s] : states_) n += s->missing.load();
  return n;
}

bool QelXapianIndexEngine::waitUntilIndexedForTesting(const QelString& name, double seconds) {
  State& s = state(name);
  std::unique_lock<std::mutex> lock(s.m);
  return s.idleChanged.wait_for(lock, std::chrono::duration<double>(seconds),
                                [&] { return s.idle && s.waiting.load() <= 0; });
}

std::string QelXapianIndexEngine::databaseFolder(const QelString& name) {
  return qelTextDatabaseFolder(qelIndexFolder(name));
}

QelIndexStatus QelXapianIndexEngine::statusFromDisk(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  readInfo(name, folder);
  QelIndexStatus status;
  status.available = qelFileExists(folder + "/" + kIndexHold) ? 0 : 1;
  QelTextPosition position;
  if (qelFileExists(qelTextDatabaseFolder(folder))) {
    try {
      Xapian::Database db(qelTextDatabaseFolder(folder));
      status.primaryCount = static_cast<std::uint32_t>(db.get_doccount());
      position = qelDecodeTextPosition(db.get_metadata(kTextPositionKey));
    } catch (const Xapian::Error& e) {
      throw QelExcFatal("TextSearch", kErrIndexIo, "index " + name.str() + ": " + xapianText(e));
    }
  }
  const std::int64_t waiting = recordsAfter(folder, position, 0, std::nullopt);
  status.scheduledCount = static_cast<std::uint32_t>(std::min<std::int64_t>(waiting, UINT32_MAX));
  return status;
}

bool QelXapianIndexEngine::languageKnown(const std::string& language) {
  if (language == "none") return true;
  try {
    Xapian::Stem stem(language);
    return true;
  } catch (const Xapian::Error&) {
    return false;
  }
}

void QelXapianIndexEngine::create(const QelString& name, const QelString& libraryServiceName,
                                  const std::string& language) {
  if (!validName(name.str())) {
    throw QelExcFatal("TextSearch", kErrIndexMissing,
                      "\"" + name.str() + "\" is not a valid index name");
  }
  if (!languageKnown(language)) {
    throw QelExcFatal("TextSearch", kErrConfigValue,
                      "no stemmer for the language \"" + language +
                          "\" (a name such as english, german, french, or none)");
  }
  const std::string dir = qelIndexFolder(name);
  if (qelFileExists(dir + "/" + kIndexInfo)) {
    throw QelExcFatal("TextSearch", kErrIndexExists,
                      "index " + name.str() + " exists already (folder " + dir + ")");
  }
  QelIndexInfoFile info;
  info.libraryServiceName = libraryServiceName.str();
  info.engine = "text";
  info.language = language;
  try {
    qelMakeFolders(dir);
    // The info file comes last: an index exists once it is there.
    qelWriteFileDurably(dir + "/" + kIndexInfo, qelEncodeIndexInfoFile(info));
  } catch (const QelExcFileError& e) {
    throw QelExcFatal("TextSearch", kErrIndexIo, e.text());
  }
}

std::vector<std::int32_t> QelXapianIndexEngine::dump(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  readInfo(name, folder);
  std::vector<std::int32_t> ids;
  if (!qelFileExists(qelTextDatabaseFolder(folder))) return ids;
  try {
    Xapian::Database db(qelTextDatabaseFolder(folder));
    for (Xapian::PostingIterator it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
      ids.push_back(static_cast<std::int32_t>(*it));
    }
  } catch (const Xapian::Error& e) {
    throw QelExcFatal("TextSearch", kErrIndexIo, "index " + name.str() + ": " + xapianText(e));
  }
  return ids;
}

std::vector<std::string> QelXapianIndexEngine::check(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  readInfo(name, folder);
  std::vector<std::string> problems;
  const std::string db = qelTextDatabaseFolder(folder);
  if (qelFileExists(db)) {
    std::ostringstream out;
    try {
      const std::size_t errors = Xapian::Database::check(db, Xapian::DBCHECK_SHOW_STATS, &out);
      if (errors > 0) {
        problems.push_back(db + ": " + std::to_string(errors) + " errors found by Xapian's check");
      }
    } catch (const Xapian::Error& e) {
      problems.push_back(db + ": " + xapianText(e));
    }
  }
  for (std::uint64_t g : qelTextLogGenerations(folder)) {
    Taken t = readLog(qelTextLogPath(folder, g), 0, std::nullopt);
    if (t.damaged) problems.push_back(qelTextLogPath(folder, g) + " holds a damaged segment");
  }
  return problems;
}

void QelXapianIndexEngine::hold(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  readInfo(name, folder);
  QelFile(folder + "/" + kIndexHold, QelFile::create).syncData();
  qelSyncFolder(folder);
}

void QelXapianIndexEngine::release(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  readInfo(name, folder);
  if (qelRemoveFile(folder + "/" + kIndexHold)) qelSyncFolder(folder);
}

void QelXapianIndexEngine::compact(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  readInfo(name, folder);
  const std::string db = qelTextDatabaseFolder(folder);
  const std::string fresh = db + ".compact";
  const std::string old = db + ".old";
  if (!qelFileExists(db)) return;  // nothing indexed yet
  auto removeFolder = [](const std::string& path) {
    for (const std::string& f : qelListFolder(path)) qelRemoveFile(path + "/" + f);
    if (qelFileExists(path)) qelRemoveFolder(path);
  };
  try {
    // Held for the whole compaction: no writer can come in between.
    Xapian::WritableDatabase writer(db, Xapian::DB_OPEN);
    removeFolder(fresh);  // left by a compaction that stopped
    writer.compact(fresh);
    removeFolder(old);
    qelRenameFile(db, old);
    qelRenameFile(fresh, db);
    writer.close();
    removeFolder(old);
  } catch (const Xapian::DatabaseLockError&) {
    throw QelExcFatal("TextSearch", kErrIndexIo,
                      "index " + name.str() +
                          " is being written by another process (an indexer runs on it): stop it "
                          "before compacting");
  } catch (const Xapian::Error& e) {
    throw QelExcFatal("TextSearch", kErrIndexIo, "index " + name.str() + ": " + xapianText(e));
  }
}
