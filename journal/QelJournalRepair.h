// SPDX-License-Identifier: GPL-2.0-or-later
// Looking into a journal, and repairing a damaged one, for the operator's
// tool (qelidx journal, qelidx journal-repair). Both read every segment; the
// repair needs the journal's lock, so it runs while no indexer uses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct QelJournalSegmentReport {
  std::string file;
  std::uint64_t first = 0;
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;  // intact records in it
  bool damaged = false;       // a bad frame with intact ones after it
  std::uint64_t damageOffset = 0;
  std::uint64_t tornBytes = 0;  // a cut last frame
};

struct QelJournalReport {
  bool exists = false;
  bool checkpointDamaged = false;
  std::uint64_t consumed = 0;
  std::uint64_t waiting = 0;  // intact records after the consumed position
  std::vector<QelJournalSegmentReport> segments;
  bool intact() const;
};

// Reads every segment of the journal in `folder`. Throws QelExcFileError.
QelJournalReport qelInspectJournal(const std::string& folder);

struct QelJournalRepairResult {
  std::uint64_t kept = 0;          // intact records after the consumed position
  std::uint64_t droppedBytes = 0;  // of damaged and cut frames
  std::string damagedCopy;         // where the journal as it was is kept
};

// Rewrites the journal in `folder` with every intact record after the
// consumed position, in order, and keeps the journal as it was beside it
// (`<folder>.damaged`). The new journal is made whole in `<folder>.repair`
// first and then takes the old one's place; an indexer that finds only
// `<folder>.repair` (a repair that stopped between the two renames) takes it
// as its journal. Throws QelExcJournalInUse while an indexer holds the
// journal, QelExcFileError when a file call fails.
QelJournalRepairResult qelRepairJournal(const std::string& folder);

// Finishes a repair that stopped between its two renames: when `folder` is
// missing and `<folder>.repair` exists, the latter becomes the former.
void qelFinishJournalRepair(const std::string& folder);
