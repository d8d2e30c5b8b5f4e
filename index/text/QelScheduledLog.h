// SPDX-License-Identifier: GPL-2.0-or-later
// QelScheduledLog: the scheduled log of one text index, the durable
// hand-over of scheduleDocument. The ids are kept in checksummed segments
// (index/QelIndexFiles.h) in generations, <folder>/scheduled-<n>.log: the
// newest is appended to; a new one is begun once the newest is wholly
// indexed and long (rotation), and the older ones are removed once their
// ids are committed. Owned by the text engine, one per index; the
// scheduler's thread appends, the index's indexing thread reads and
// rotates, status reads the counts.
//
// Locks: appends and rotation take the log's own append lock, held across
// the write and the sync (one append at a time is all a scheduler needs);
// where the synced part ends and what waits are kept in memory and updated
// once a sync is done, so a reader never waits for a sync.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/text/QelTextIndexLayout.h"
#include "kernel/lang/QelMutex.h"
#include "kernel/os/QelFile.h"

class QelScheduledLog {
 public:
  // Opens the log of `folder` to append at the end of the intact part of its
  // newest generation (a torn tail of a crash is cut off); makes generation
  // 1 when there is none. Throws QelExcFileError.
  explicit QelScheduledLog(std::string folder);
  QelScheduledLog(const QelScheduledLog&) = delete;
  QelScheduledLog& operator=(const QelScheduledLog&) = delete;

  // Where the synced part of the log ends.
  struct End {
    std::uint64_t generation = 1;
    std::uint64_t offset = 0;
  };

  // Appends `ids` as one segment and syncs it; once it returns the ids are
  // on disk and counted. Bytes past the synced end (a failed write) are
  // written over. Takes the append lock. Throws QelExcFileError (nothing is
  // counted then, and the batch may be offered again).
  void append(const std::vector<std::int32_t>& ids) EXCLUDES(appendMutex_, endMutex_);
  // Where the synced part ends. Never waits for an append.
  End end() const EXCLUDES(endMutex_);

  // Records appended and not yet taken by the indexer (can be below 0
  // for a moment while the indexer recounts). Never waits.
  std::int64_t waiting() const { return appended_.load() - taken_.load(); }
  // The indexer took `records` records from the log.
  void taken(std::int64_t records) { taken_ += records; }
  // Counts anew what waits after `position` (the indexer's thread, when it
  // opens the database): reads the logs up to the synced end, holding no
  // lock. Throws QelExcFileError.
  void recount(const QelTextPosition& position) EXCLUDES(endMutex_);

  // Begins generation n+1 when generation n, the newest, is at least
  // `rotateBytes` long, indexed or not: no log grows without end under a
  // steady load, and an open never reads more than one long log. The
  // indexer reads the older ones to their end and removes each once every
  // shard committed past it. Returns the new generation, or nothing when
  // it is not due. Takes the append lock (the new file is made and its
  // folder synced under it). Throws QelExcFileError.
  std::optional<std::uint64_t> rotateIfLong(std::uint64_t rotateBytes)
      EXCLUDES(appendMutex_, endMutex_);

  const std::string& folder() const { return folder_; }
  std::string path(std::uint64_t generation) const { return qelTextLogPath(folder_, generation); }

  // What a reading of a log found: its records in log order, where its
  // intact part ends and whether a damaged segment was skipped.
  struct Taken {
    std::vector<std::int32_t> ids;
    std::uint64_t end = 0;
    bool damaged = false;
  };
  // The records of log `file` from `from` up to `to` (the file's end when
  // `to` is null). `to` is where the synced part ends: bad or missing bytes
  // before it are damage, and `end` is `to`; without it, bad bytes at the
  // end are a torn tail, and `end` is where they begin. Pure; any thread.
  // Throws QelExcFileError.
  static Taken read(const std::string& file, std::uint64_t from, std::optional<std::uint64_t> to);
  // Records in the logs of `folder` after `position`; log `lastGeneration`
  // is read up to `lastEnd` only. Pure; any thread. Throws QelExcFileError.
  static std::int64_t recordsAfter(const std::string& folder, const QelTextPosition& position,
                                   std::uint64_t lastGeneration,
                                   std::optional<std::uint64_t> lastEnd);

 private:
  const std::string folder_;

  // Held across a write and its sync, and a rotation (taken before
  // endMutex_ when both are held).
  QelMutex appendMutex_;
  std::optional<QelFile> file_ GUARDED_BY(appendMutex_);  // the newest generation

  mutable QelMutex endMutex_;      // held for a few loads and stores, never across I/O
  End end_ GUARDED_BY(endMutex_);  // written under appendMutex_ too

  // Records ever appended by this process, and taken by the indexer; what
  // waits is the difference. Atomic: read without a lock.
  std::atomic<std::int64_t> appended_{0};
  std::atomic<std::int64_t> taken_{0};
};
