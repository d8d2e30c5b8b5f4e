// QelFileIndexEngine: on-disk indexes of document ids.
#include "kernel/textsearch/QelFileIndexEngine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "kernel/config/QelHome.h"
#include "kernel/lang/QelCrc32.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"

namespace {

// The primary file holds these eight bytes, a 32-bit count, the ids and a CRC over count and ids,
// 16 + 4 × count bytes in all. read() checks that layout and writePrimary() writes it.
constexpr char kPrimaryMagic[8] = {'Q', 'E', 'L', 'P', 'R', 'I', 'M', '1'};
// Each log segment starts with this word, then a 32-bit count, the ids and a CRC over count and
// ids, so a segment of n ids takes 12 + 4n bytes.
constexpr std::uint32_t kSegmentMagic = 0x534C4551;  // "QELS"

using Ids = std::vector<std::int32_t>;

// The whole file, or false when it does not exist.
bool readWhole(const std::string& path, std::string& out) {
  // An absent file gives false rather than an exception, so readLog treats a missing log as an
  // empty one of length 0.
  std::optional<QelFile> f = QelFile::openIfExists(path, QelFile::readOnly);
  if (!f) return false;
  out = f->readAll();
  return true;
}

// Magic at offset 0, count at 4, ids from 8, CRC last over bytes 4 up to it. Integers are copied
// in the machine's byte order. Three ids give 12 + 12 = 24 bytes.
std::string segmentBytes(const std::int32_t* ids, std::uint32_t count) {
  std::string seg(12 + 4 * static_cast<std::size_t>(count), '\0');
  std::memcpy(seg.data(), &kSegmentMagic, 4);
  std::memcpy(seg.data() + 4, &count, 4);
  if (count) std::memcpy(seg.data() + 8, ids, 4 * static_cast<std::size_t>(count));
  std::uint32_t crc = qelCrc32(seg.data() + 4, 4 + 4 * static_cast<std::size_t>(count));
  std::memcpy(seg.data() + 8 + 4 * static_cast<std::size_t>(count), &crc, 4);
  return seg;
}

// Reads the good segments of a log; returns the length they fill. A torn or
// damaged segment ends the log: what follows it was never completed.
std::uint64_t readLog(const std::string& path, Ids& ids) {
  std::string bytes;
  if (!readWhole(path, bytes)) return 0;
  std::size_t pos = 0;
  // A tail shorter than a 12-byte header can only be a torn write, so the scan stops there.
  while (bytes.size() - pos >= 12) {
    std::uint32_t magic, count;
    std::memcpy(&magic, bytes.data() + pos, 4);
    std::memcpy(&count, bytes.data() + pos + 4, 4);
    if (magic != kSegmentMagic) break;
    std::size_t body = 4 * static_cast<std::size_t>(count);
    // A damaged count can be huge, so it is checked against the bytes left before anything is
    // read. With 20 bytes left and a count of 3: 20 - 12 = 8 < 12, and the scan stops.
    if (bytes.size() - pos - 12 < body) break;
    std::uint32_t crc;
    std::memcpy(&crc, bytes.data() + pos + 8 + body, 4);
    if (qelCrc32(bytes.data() + pos + 4, 4 + body) != crc) break;
    std::size_t at = ids.size();
    ids.resize(at + count);
    std::memcpy(ids.data() + at, bytes.data() + pos + 8, body);
    pos += 12 + body;
  }
  // The end of the last good segment: append() truncates to it, so a damaged tail is dropped
  // before anything new is written.
  return static_cast<std::uint64_t>(pos);
}

// Logs can hold an id more than once (raw batches, repeated update steps). merged() and without()
// need this sorted, unique form.
void sortUnique(Ids& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// std::set_union needs sorted inputs; with unique inputs the result is unique too.
Ids merged(const Ids& a, const Ids& b) {
  Ids out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Ids of `a` not in `b`; both must be sorted.
Ids without(const Ids& a, const Ids& b) {
  Ids out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Rejects the empty name, names starting with a dot (so "." and "..") and any slash, which keeps
// folder(name) one level below the index directory.
bool validName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

}  // namespace

struct QelFileIndexEngine::State {
  std::string folder;
  QelString service;
  Ids primary;                        // sorted, unique
  Ids secondary;                      // sorted, unique, none in primary
  Ids scheduled;                      // sorted, unique
  std::uint64_t secondaryLength = 0;  // bytes of good segments
  std::uint64_t scheduledLength = 0;
  // Stamps of the three files as this engine last read or wrote them; load compares them to notice
  // changes made elsewhere.
  QelFileStamp primaryStamp, secondaryStamp, scheduledStamp;

  std::string path(const char* file) const { return folder + "/" + file; }
  bool stampsCurrent() const {
    return primaryStamp == qelFileStamp(path("primary.ids")) &&
           secondaryStamp == qelFileStamp(path("secondary.log")) &&
           scheduledStamp == qelFileStamp(path("scheduled.log"));
  }
  void restamp() {
    primaryStamp = qelFileStamp(path("primary.ids"));
    secondaryStamp = qelFileStamp(path("secondary.log"));
    scheduledStamp = qelFileStamp(path("scheduled.log"));
  }

  void read(const QelString& name) {
    std::string info;
    // info and primary.ids must exist; a missing log only means an empty one.
    if (!readWhole(path("info"), info) || !qelFileExists(path("primary.ids"))) {
      throw QelExcFatal(
          "TextSearch", kErrIndexMissing,
          "text-search index " + name.str() + " does not exist (folder " + folder + ")");
    }
    // The service name is the text after the first '='; with no '=', the whole file.
    // "libraryServiceName=lib\r\n" gives "lib".
    auto eq = info.find('=');
    std::string svc = eq == std::string::npos ? info : info.substr(eq + 1);
    while (!svc.empty() && (svc.back() == '\n' || svc.back() == '\r')) svc.pop_back();
    service = QelString(svc);

    std::string bytes;
    bytes = QelFile(path("primary.ids"), QelFile::readOnly).readAll();
    std::uint32_t count = 0;
    // Unlike a log, the primary part is replaced whole, so any mismatch of magic, exact length or
    // CRC means damage and is fatal.
    bool good = bytes.size() >= 16 && std::memcmp(bytes.data(), kPrimaryMagic, 8) == 0;
    if (good) {
      std::memcpy(&count, bytes.data() + 8, 4);
      good = bytes.size() == 16 + 4 * static_cast<std::size_t>(count);
    }
    if (good) {
      std::uint32_t crc;
      std::memcpy(&crc, bytes.data() + bytes.size() - 4, 4);
      good = qelCrc32(bytes.data() + 8, 4 + 4 * static_cast<std::size_t>(count)) == crc;
    }
    if (!good) {
      throw QelExcFatal(
          "TextSearch", kErrIndexDamaged,
          "the primary part of index " + name.str() + " is damaged (" + path("primary.ids") + ")");
    }
    primary.resize(count);
    if (count) std::memcpy(primary.data(), bytes.data() + 12, 4 * static_cast<std::size_t>(count));

    secondary.clear();
    secondaryLength = readLog(path("secondary.log"), secondary);
    sortUnique(secondary);
    // A merge writes primary.ids before it clears secondary.log, so a crash between them leaves
    // ids in both. Removing them here restores the rule that none of the secondary part is in the
    // primary part.
    secondary = without(secondary, primary);  // a merge that stopped half-way
    scheduled.clear();
    // Scheduled ids are not filtered against the two parts here; update and dump do that.
    scheduledLength = readLog(path("scheduled.log"), scheduled);
    sortUnique(scheduled);
    // Stamps are taken after reading, so later load calls reuse this state until a file changes.
    restamp();
  }

  void append(const char* file, std::uint64_t& length, const Ids& ids) {
    std::string seg = segmentBytes(ids.data(), static_cast<std::uint32_t>(ids.size()));
    QelFile f(path(file), QelFile::create);
    // With one good 24-byte segment and 5 torn bytes, the file is cut to 24, the new segment is
    // written at 24, and length grows by its size.
    f.truncate(length);  // drops a torn tail before the new segment
    f.writeAt(seg.data(), seg.size(), length);
    // The data is synced before `length` and the caller's memory change, so a call that returns
    // has its ids on disk.
    f.syncData();
    length += static_cast<std::uint64_t>(seg.size());
  }

  void clearLog(const char* file, std::uint64_t& length) {
    QelFile f(path(file), QelFile::create);
    f.truncate(0);
    f.syncData();
    length = 0;
  }

  // Same layout that read() checks; an empty list gives 16 bytes with count 0.
  void writePrimary(const Ids& ids) {
    std::string bytes(16 + 4 * ids.size(), '\0');
    std::uint32_t count = static_cast<std::uint32_t>(ids.size());
    std::memcpy(bytes.data(), kPrimaryMagic, 8);
    std::memcpy(bytes.data() + 8, &count, 4);
    if (count) std::memcpy(bytes.data() + 12, ids.data(), 4 * ids.size());
    std::uint32_t crc = qelCrc32(bytes.data() + 8, 4 + 4 * ids.size());
    std::memcpy(bytes.data() + bytes.size() - 4, &crc, 4);
    qelWriteFileDurably(path("primary.ids"), bytes);
  }

  // The hold file is looked at on disk each time rather than kept in State, so a hold or release
  // shows at once.
  bool held() const { return qelFileExists(path("hold")); }
};

QelFileIndexEngine::QelFileIndexEngine() = default;
QelFileIndexEngine::~QelFileIndexEngine() = default;

std::string QelFileIndexEngine::folder(const QelString& name) {
  return qelHomePath("index") + "/" + name.str();
}

QelFileIndexEngine::State& QelFileIndexEngine::load(const QelString& name) {
  if (!validName(name.str())) {
    throw QelExcFatal(
        "TextSearch", kErrIndexMissing,
        "\"" + name.str() + "\" is not a valid index name (folder " + folder(name) + ")");
  }
  // operator[] makes an empty slot on first use. The slot is replaced only after read() succeeds.
  std::unique_ptr<State>& slot = cache_[folder(name)];
  // Cached state is reused only while all three stamps match and info still exists; otherwise the
  // index is read afresh.
  if (slot && slot->stampsCurrent() && qelFileExists(slot->path("info"))) return *slot;
  auto fresh = std::make_unique<State>();
  fresh->folder = folder(name);
  fresh->read(name);
  slot = std::move(fresh);
  return *slot;
}

template <class Call>
auto QelFileIndexEngine::withState(const QelString& name, Call&& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    // Only QelExcFileError is caught. Missing, damaged or held index errors pass through and leave
    // the cache as it is.
    return call(load(name));
  } catch (const QelExcFileError& e) {
    // What is in memory may be half of a change now: read it anew next time.
    cache_.erase(folder(name));
    throw QelExcFatal("TextSearch", kErrIndexIo, e.text());
  }
}

void QelFileIndexEngine::openIndex(const QelString& name) {
  withState(name, [](State&) {});
}

QelIndexInfo QelFileIndexEngine::retrieveInfo(const QelString& name) {
  return withState(name, [](State& s) { return QelIndexInfo{s.service}; });
}

QelIndexStatus QelFileIndexEngine::retrieveStatus(const QelString& name) {
  return withState(name, [](State& s) {
    QelIndexStatus status;
    // 1 unless the hold file exists.
    status.available = s.held() ? 0 : 1;
    status.primaryCount = static_cast<std::uint32_t>(s.primary.size());
    status.secondaryCount = static_cast<std::uint32_t>(s.secondary.size());
    status.scheduledCount = static_cast<std::uint32_t>(s.scheduled.size());
    return status;
  });
}

namespace {
[[noreturn]] void refuseHeld(const QelString& name) {
  throw QelExcNonFatal("TextSearch", kErrIndexHeld,
                       "index " + name.str() + " is held by an administrator");
}
}  // namespace

void QelFileIndexEngine::scheduleDocument(const QelString& name, const QelDocQueue& queue) {
  withState(name, [&](State& s) {
    if (s.held()) refuseHeld(name);
    // The ids are copied in queue order; the queue itself is left unchanged.
    Ids batch(queue.begin(), queue.end());
    if (batch.empty()) return;
    // The raw batch, duplicates included, goes to the log before memory changes. If the write
    // throws, memory is untouched and withState drops the cache.
    s.append("scheduled.log", s.scheduledLength, batch);
    sortUnique(batch);
    s.scheduled = merged(s.scheduled, batch);
    // Restamping keeps this call's own write from looking like an outside change that forces a
    // reread.
    s.restamp();
  });
}

void QelFileIndexEngine::update(const QelString& name) {
  withState(name, [&](State& s) {
    if (s.held()) refuseHeld(name);
    if (!s.scheduled.empty()) {
      // Ids already in either part are not written again, so an id counts once.
      Ids fresh = without(without(s.scheduled, s.primary), s.secondary);
      if (!fresh.empty()) {
        s.append("secondary.log", s.secondaryLength, fresh);
        s.secondary = merged(s.secondary, fresh);
      }
      // The scheduled log is cleared only after the secondary segment is synced. After a crash
      // between them, the next update finds those ids in the secondary part and writes nothing new
      // for them.
      s.clearLog("scheduled.log", s.scheduledLength);
      s.scheduled.clear();
    }
    // With 1000 secondary and 4000 primary ids, 4000 >= 4000 and they merge; with 4001 primary ids
    // they wait. Below 1000 secondary ids there is never a merge.
    if (s.secondary.size() >= kMergeMinimum && s.secondary.size() * 4 >= s.primary.size()) {
      Ids whole = merged(s.primary, s.secondary);
      // The primary part is durable before the secondary log is cleared; read() repairs a crash
      // between the two.
      s.writePrimary(whole);
      s.primary = std::move(whole);
      s.clearLog("secondary.log", s.secondaryLength);
      s.secondary.clear();
    }
    s.restamp();
  });
}

void QelFileIndexEngine::create(const QelString& name, const QelString& libraryServiceName) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    createLocked(name, libraryServiceName);
  } catch (const QelExcFileError& e) {
    throw QelExcFatal("TextSearch", kErrIndexIo, e.text());
  }
}

void QelFileIndexEngine::createLocked(const QelString& name, const QelString& libraryServiceName) {
  if (!validName(name.str())) {
    throw QelExcFatal("TextSearch", kErrIndexMissing,
                      "\"" + name.str() + "\" is not a valid index name");
  }
  const std::string dir = folder(name);
  // Only info marks an index as existing. It is written last, so an interrupted create can be run
  // again over the partial folder.
  if (qelFileExists(dir + "/info")) {
    throw QelExcFatal("TextSearch", kErrIndexExists,
                      "index " + name.str() + " exists already (folder " + dir + ")");
  }
  qelMakeFolders(dir);
  State s;
  s.folder = dir;
  s.writePrimary({});
  s.clearLog("secondary.log", s.secondaryLength);
  s.clearLog("scheduled.log", s.scheduledLength);
  const std::string info = "libraryServiceName=" + libraryServiceName.str() + "\n";
  qelWriteFileDurably(dir + "/info", info);
  // Drops any state cached for this folder, so the next load reads the new files.
  cache_.erase(dir);
}

void QelFileIndexEngine::hold(const QelString& name) {
  withState(name, [](State& s) {
    // Creates an empty hold file and syncs it and the folder, so the hold survives a crash;
    // holding again just recreates it.
    QelFile(s.path("hold"), QelFile::create).syncData();
    qelSyncFolder(s.folder);
  });
}

void QelFileIndexEngine::release(const QelString& name) {
  withState(name, [](State& s) {
    // The folder is synced only when qelRemoveFile reports true.
    if (qelRemoveFile(s.path("hold"))) qelSyncFolder(s.folder);
  });
}

std::vector<std::string> QelFileIndexEngine::list() {
  std::vector<std::string> names;
  for (const std::string& n : qelListFolder(qelHomePath("index"))) {
    // Folders without info, such as an unfinished create, are left out.
    if (validName(n) && qelFileExists(qelHomePath("index") + "/" + n + "/info")) names.push_back(n);
  }
  return names;
}

std::vector<std::int32_t> QelFileIndexEngine::dump(const QelString& name) {
  return withState(name, [](State& s) {
    // The result is three sorted runs, not one sorted list.
    Ids out = s.primary;
    out.insert(out.end(), s.secondary.begin(), s.secondary.end());
    Ids pending = without(without(s.scheduled, s.primary), s.secondary);
    out.insert(out.end(), pending.begin(), pending.end());
    return out;
  });
}
