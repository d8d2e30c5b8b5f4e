// SPDX-License-Identifier: GPL-2.0-or-later
// QelTextIndexAdmin: the verbs of the tool on a text index, from its files.
#include "index/text/QelTextIndexAdmin.h"

#include <xapian.h>

#include <algorithm>
#include <sstream>

#include "index/QelIndexFiles.h"
#include "index/text/QelScheduledLog.h"
#include "index/text/QelTextIndexLayout.h"
#include "index/text/QelTextShards.h"
#include "index/text/QelXapianText.h"
#include "kernel/config/QelHome.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"

namespace {

// Wraps a Xapian error as a fatal kErrIndexIo error naming the index; it never returns, so a catch
// block that calls it needs no value after it.
[[noreturn]] void ioError(const QelString& name, const Xapian::Error& e) {
  throw QelExcFatal("TextSearch", kErrIndexIo, "index " + name.str() + ": " + qelXapianText(e));
}

// What the committed shards of an index hold: documents and position.
struct ShardOnDisk {
  std::string folder;
  // When exists is false, documents stays 0 and position keeps generation 0, the same as a shard
  // that never committed.
  bool exists = false;
  std::uint32_t documents = 0;
  QelTextPosition position;
};

// Returns one entry per shard, in shard order, and opens each existing shard read-only for its
// document count and committed position. A shard without position metadata decodes to generation
// 0. Any Xapian error becomes fatal through ioError.
std::vector<ShardOnDisk> readShards(const QelString& name, const QelIndexInfoFile& info) {
  const std::string folder = qelIndexFolder(name);
  std::vector<ShardOnDisk> shards;
  for (unsigned s = 0; s < info.shards; ++s) {
    ShardOnDisk shard;
    shard.folder = qelTextShardFolder(folder, s);
    shard.exists = qelFileExists(shard.folder);
    if (shard.exists) {
      try {
        Xapian::Database db(shard.folder);
        shard.documents = static_cast<std::uint32_t>(db.get_doccount());
        shard.position = qelDecodeTextPosition(db.get_metadata(kTextPositionKey));
      } catch (const Xapian::Error& e) {
        ioError(name, e);
      }
    }
    shards.push_back(shard);
  }
  return shards;
}

QelIndexStatus countsOf(const QelString& name, const std::vector<ShardOnDisk>& shards) {
  QelIndexStatus status;
  const std::string folder = qelIndexFolder(name);
  // The hold file makes available 0; without it, available is 1.
  status.available = qelFileExists(folder + "/" + kIndexHold) ? 0 : 1;
  // What waits for the shard furthest behind (generation 0: one never
  // committed, for which all the logs wait).
  QelTextPosition behind = shards.front().position;
  for (const ShardOnDisk& shard : shards) {
    status.primaryCount += shard.documents;
    if (qelTextPositionBefore(shard.position, behind)) behind = shard.position;
  }
  // The qelTextLogGenerations function never yields generation 0, so lastGeneration 0 matches no
  // log and each log is read to its file end. A torn tail is then left out by read rather than
  // counted. A behind position of generation 0 counts every record of every log from offset 0.
  const std::int64_t waiting = QelScheduledLog::recordsAfter(folder, behind, 0, std::nullopt);
  // The count is clamped to fit the status field, so a count of 5,000,000,000 shows as 4294967295.
  status.scheduledCount = static_cast<std::uint32_t>(std::min<std::int64_t>(waiting, UINT32_MAX));
  return status;
}

}  // namespace

QelIndexAdminStatus QelTextIndexAdmin::status(const QelString& name) {
  const QelIndexInfoFile info = qelExistingIndexInfo(name);
  QelIndexAdminStatus status;
  status.engine = "text";
  // An empty webspace shows a placeholder instead of an empty value.
  status.details = {{"language", info.language},
                    {"webspace", info.webspace.empty() ? "- (not started yet)" : info.webspace}};
  // The shards detail appears only when there is more than one shard.
  if (info.shards > 1) status.details.emplace_back("shards", std::to_string(info.shards));
  const std::vector<ShardOnDisk> shards = readShards(name, info);
  status.counts = countsOf(name, shards);
  // Index s of shards matches shard s, so each line names that shard's own folder.
  for (unsigned s = 0; s < shards.size(); ++s) {
    const ShardOnDisk& shard = shards[s];
    status.parts.push_back("shard " + std::to_string(s) + " " + shard.folder + ": " +
                           (shard.exists
                                ? std::to_string(shard.documents) + " documents, position " +
                                      qelEncodeTextPosition(shard.position)
                                : "not made yet (the indexer's first start makes it)"));
  }
  return status;
}

std::string QelTextIndexAdmin::databaseFolder(const QelString& name) {
  return qelTextDatabaseFolder(qelIndexFolder(name));
}

QelIndexStatus QelTextIndexAdmin::statusFromDisk(const QelString& name) {
  return countsOf(name, readShards(name, qelExistingIndexInfo(name)));
}

// "none" is accepted without asking Xapian. Any other name counts as known only if constructing a
// Xapian::Stem for it does not throw.
bool QelTextIndexAdmin::languageKnown(const std::string& language) {
  if (language == "none") return true;
  try {
    Xapian::Stem stem(language);
    return true;
  } catch (const Xapian::Error&) {
    return false;
  }
}

QelIndexInfoFile QelTextIndexAdmin::create(const QelString& name, const std::string& service,
                                           const std::string& languageAsked, unsigned shards) {
  // An empty language falls back to "english" before it is validated.
  const std::string language = languageAsked.empty() ? "english" : languageAsked;
  // The name, language, shard count and existence checks all run before anything is written, so a
  // refused create leaves nothing on disk.
  if (!qelValidFolderName(name.str())) {
    throw QelExcFatal("TextSearch", kErrIndexMissing,
                      "\"" + name.str() + "\" is not a valid index name");
  }
  if (!languageKnown(language)) {
    throw QelExcFatal("TextSearch", kErrConfigValue,
                      "no stemmer for the language \"" + language +
                          "\" (a name such as english, german, french, or none)");
  }
  if (shards < 1 || shards > kIndexMaxShards) {
    throw QelExcFatal("TextSearch", kErrConfigValue,
                      "a text index has 1 to " + std::to_string(kIndexMaxShards) + " shards, not " +
                          std::to_string(shards));
  }
  const std::string dir = qelIndexFolder(name);
  // Existence is decided by the info file alone, so a folder left without one by a create that
  // failed can be created again.
  if (qelFileExists(dir + "/" + kIndexInfo)) {
    throw QelExcFatal("TextSearch", kErrIndexExists,
                      "index " + name.str() + " exists already (folder " + dir + ")");
  }
  QelIndexInfoFile info;
  info.libraryServiceName = service;
  info.engine = "text";
  info.language = language;
  info.shards = shards;
  try {
    qelMakeFolders(dir);
    // The info file comes last: an index exists once it is there.
    qelWriteFileDurably(dir + "/" + kIndexInfo, qelEncodeIndexInfoFile(info));
  } catch (const QelExcFileError& e) {
    throw QelExcFatal("TextSearch", kErrIndexIo, e.text());
  }
  return info;
}

std::vector<std::int32_t> QelTextIndexAdmin::dump(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  const QelIndexInfoFile info = qelExistingIndexInfo(name);
  std::vector<std::int32_t> ids;
  // While the shards have not been made yet, the result is an empty list rather than an error.
  if (!qelTextShardsExist(folder, info.shards)) return ids;
  try {
    // All shards as one: their docids are the ids.
    Xapian::Database db = qelOpenTextShards(folder, info.shards);
    // The empty term's posting list runs over every document, in ascending docid order.
    for (Xapian::PostingIterator it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
      ids.push_back(static_cast<std::int32_t>(*it));
    }
  } catch (const Xapian::Error& e) {
    ioError(name, e);
  }
  return ids;
}

std::vector<std::string> QelTextIndexAdmin::check(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  const QelIndexInfoFile info = qelExistingIndexInfo(name);
  std::vector<std::string> problems;
  for (unsigned s = 0; s < info.shards; ++s) {
    const std::string db = qelTextShardFolder(folder, s);
    // A shard folder that does not exist yet is skipped, not reported.
    if (!qelFileExists(db)) continue;
    std::ostringstream out;
    try {
      // The statistics that Xapian writes to out are not used. Only the returned error count, or a
      // thrown error, becomes a problem line.
      const std::size_t errors = Xapian::Database::check(db, Xapian::DBCHECK_SHOW_STATS, &out);
      if (errors > 0) {
        problems.push_back(db + ": " + std::to_string(errors) + " errors found by Xapian's check");
      }
    } catch (const Xapian::Error& e) {
      problems.push_back(db + ": " + qelXapianText(e));
    }
  }
  for (std::uint64_t g : qelTextLogGenerations(folder)) {
    // Each log is read to its file end, so a torn tail is not reported. Only a bad segment before
    // the intact end sets damaged.
    QelScheduledLog::Taken t = QelScheduledLog::read(qelTextLogPath(folder, g), 0, std::nullopt);
    if (t.damaged) problems.push_back(qelTextLogPath(folder, g) + " holds a damaged segment");
  }
  return problems;
}

void QelTextIndexAdmin::hold(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  // Called only so that a missing index throws.
  qelExistingIndexInfo(name);
  // The empty hold file and its folder are both synced so that the hold survives a crash. The
  // indexer's held() and countsOf's available both test this file.
  QelFile(folder + "/" + kIndexHold, QelFile::create).syncData();
  qelSyncFolder(folder);
}

void QelTextIndexAdmin::release(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  qelExistingIndexInfo(name);
  // Releasing an index that has no hold changes nothing; the folder is synced only when a file was
  // removed.
  if (qelRemoveFile(folder + "/" + kIndexHold)) qelSyncFolder(folder);
}

void QelTextIndexAdmin::compact(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  const QelIndexInfoFile info = qelExistingIndexInfo(name);
  // Removes the files directly in path, without recursing, and then the folder if it still exists.
  auto removeFolder = [](const std::string& path) {
    for (const std::string& f : qelListFolder(path)) qelRemoveFile(path + "/" + f);
    if (qelFileExists(path)) qelRemoveFolder(path);
  };
  try {
    // A compaction that stopped between its two renames left a shard in
    // its old folder alone: put back before anything is removed.
    qelRecoverTextShards(folder, info.shards);
    // Every shard's lock is held until each is compacted: no writer can
    // come in between.
    std::vector<std::pair<std::string, Xapian::WritableDatabase>> writers;
    for (unsigned s = 0; s < info.shards; ++s) {
      const std::string db = qelTextShardFolder(folder, s);
      if (!qelFileExists(db)) continue;  // nothing indexed yet
      // Opening for writing takes each shard's Xapian lock. A lock held elsewhere throws
      // DatabaseLockError before any shard is touched.
      writers.emplace_back(db, Xapian::WritableDatabase(db, Xapian::DB_OPEN));
    }
    for (auto& [db, writer] : writers) {
      const std::string fresh = qelTextShardCompactFolder(db);
      const std::string old = qelTextShardOldFolder(db);
      // The compaction target must not exist beforehand, so any leftover is cleared first.
      removeFolder(fresh);  // left by a compaction that stopped
      writer.compact(fresh);
      removeFolder(old);  // the shard is in `db`: this is a leftover
      // The order is db to old, then fresh to db. If the second rename fails, the first is undone
      // so that db again holds the original shard.
      qelRenameFile(db, old);
      try {
        qelRenameFile(fresh, db);
      } catch (const QelException&) {
        qelRenameFile(old, db);  // the shard as it was
        throw;
      }
      // Syncing after each shard makes both renames durable before the next shard starts.
      qelSyncFolder(folder);
    }
    // The writers still hold the moved-aside databases open, so each is closed only after every
    // shard has been swapped, and only then is its old folder removed.
    for (auto& [db, writer] : writers) {
      writer.close();
      removeFolder(qelTextShardOldFolder(db));
    }
  } catch (const Xapian::DatabaseLockError&) {
    throw QelExcFatal("TextSearch", kErrIndexIo,
                      "index " + name.str() +
                          " is being written by another process (an indexer runs on it): stop it "
                          "before compacting");
  } catch (const Xapian::Error& e) {
    ioError(name, e);
  }
}
