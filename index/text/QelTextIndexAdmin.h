// SPDX-License-Identifier: GPL-2.0-or-later
// QelTextIndexAdmin: the administration of a text index from another
// process than the indexer (the tool, benchmarks): it reads the database
// and the scheduled logs as they are on disk and never writes the database
// while an indexer does (Xapian's lock says so). One thread at a time; the
// static functions are pure and any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/QelIndexAdmin.h"

class QelTextIndexAdmin : public QelIndexAdmin {
 public:
  std::string engine() const override { return "text"; }
  bool hasLanguage() const override { return true; }
  bool hasShards() const override { return true; }
  // The folder and the info file (the databases come with the first
  // start); the language defaults to english. Throws QelExcFatal:
  // kErrIndexExists, kErrIndexIo, kErrConfigValue for a language without a
  // stemmer or shards out of 1 to kIndexMaxShards.
  QelIndexInfoFile create(const QelString& name, const std::string& service,
                          const std::string& language, unsigned shards) override;
  // The language, the webspace, the shards and statusFromDisk's counts;
  // `parts` says what each shard holds.
  QelIndexAdminStatus status(const QelString& name) override;
  // The ids of the documents the index holds (committed), ascending.
  std::vector<std::int32_t> dump(const QelString& name) override;
  // Xapian's own check of each shard, and a reading of every log.
  std::vector<std::string> check(const QelString& name) override;
  void hold(const QelString& name) override;
  void release(const QelString& name) override;
  // Compacts each shard (Xapian's compaction) into a new folder that then
  // takes the old one's place, holding every shard's write lock throughout.
  // Throws QelExcFatal (kErrIndexIo) while another process (the indexer)
  // writes the index.
  void compact(const QelString& name) override;

  // Counts of a text index read from its files: primary the documents of
  // all shards, scheduled from the logs after the position of the shard
  // that is furthest behind, secondary 0 (what the indexer took and has not
  // committed shows in its own table). Throws QelExcFatal.
  static QelIndexStatus statusFromDisk(const QelString& name);
  // The database's folder of an index (of its first shard).
  static std::string databaseFolder(const QelString& name);
  // Whether Xapian has a stemmer of `language` ("none" too).
  static bool languageKnown(const std::string& language);
};
