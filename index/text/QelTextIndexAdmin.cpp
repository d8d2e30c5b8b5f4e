// SPDX-License-Identifier: GPL-2.0-or-later
// QelTextIndexAdmin: the verbs of the tool on a text index, from its files.
#include "index/text/QelTextIndexAdmin.h"

#include <xapian.h>

#include <algorithm>
#include <sstream>

#include "index/QelIndexFiles.h"
#include "index/text/QelScheduledLog.h"
#include "index/text/QelTextIndexLayout.h"
#include "index/text/QelXapianText.h"
#include "kernel/config/QelHome.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"

QelIndexAdminStatus QelTextIndexAdmin::status(const QelString& name) {
  const QelIndexInfoFile info = qelExistingIndexInfo(name);
  QelIndexAdminStatus status;
  status.engine = "text";
  status.details = {{"language", info.language},
                    {"webspace", info.webspace.empty() ? "- (not started yet)" : info.webspace}};
  status.counts = statusFromDisk(name);
  return status;
}

std::string QelTextIndexAdmin::databaseFolder(const QelString& name) {
  return qelTextDatabaseFolder(qelIndexFolder(name));
}

QelIndexStatus QelTextIndexAdmin::statusFromDisk(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  qelExistingIndexInfo(name);
  QelIndexStatus status;
  status.available = qelFileExists(folder + "/" + kIndexHold) ? 0 : 1;
  QelTextPosition position;
  if (qelFileExists(qelTextDatabaseFolder(folder))) {
    try {
      Xapian::Database db(qelTextDatabaseFolder(folder));
      status.primaryCount = static_cast<std::uint32_t>(db.get_doccount());
      position = qelDecodeTextPosition(db.get_metadata(kTextPositionKey));
    } catch (const Xapian::Error& e) {
      throw QelExcFatal("TextSearch", kErrIndexIo, "index " + name.str() + ": " + qelXapianText(e));
    }
  }
  const std::int64_t waiting = QelScheduledLog::recordsAfter(folder, position, 0, std::nullopt);
  status.scheduledCount = static_cast<std::uint32_t>(std::min<std::int64_t>(waiting, UINT32_MAX));
  return status;
}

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
                                           const std::string& languageAsked) {
  const std::string language = languageAsked.empty() ? "english" : languageAsked;
  if (!qelValidFolderName(name.str())) {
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
  info.libraryServiceName = service;
  info.engine = "text";
  info.language = language;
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
  qelExistingIndexInfo(name);
  std::vector<std::int32_t> ids;
  if (!qelFileExists(qelTextDatabaseFolder(folder))) return ids;
  try {
    Xapian::Database db(qelTextDatabaseFolder(folder));
    for (Xapian::PostingIterator it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
      ids.push_back(static_cast<std::int32_t>(*it));
    }
  } catch (const Xapian::Error& e) {
    throw QelExcFatal("TextSearch", kErrIndexIo, "index " + name.str() + ": " + qelXapianText(e));
  }
  return ids;
}

std::vector<std::string> QelTextIndexAdmin::check(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  qelExistingIndexInfo(name);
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
      problems.push_back(db + ": " + qelXapianText(e));
    }
  }
  for (std::uint64_t g : qelTextLogGenerations(folder)) {
    QelScheduledLog::Taken t = QelScheduledLog::read(qelTextLogPath(folder, g), 0, std::nullopt);
    if (t.damaged) problems.push_back(qelTextLogPath(folder, g) + " holds a damaged segment");
  }
  return problems;
}

void QelTextIndexAdmin::hold(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  qelExistingIndexInfo(name);
  QelFile(folder + "/" + kIndexHold, QelFile::create).syncData();
  qelSyncFolder(folder);
}

void QelTextIndexAdmin::release(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  qelExistingIndexInfo(name);
  if (qelRemoveFile(folder + "/" + kIndexHold)) qelSyncFolder(folder);
}

void QelTextIndexAdmin::compact(const QelString& name) {
  const std::string folder = qelIndexFolder(name);
  qelExistingIndexInfo(name);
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
    throw QelExcFatal("TextSearch", kErrIndexIo, "index " + name.str() + ": " + qelXapianText(e));
  }
}
