// SPDX-License-Identifier: GPL-2.0-or-later
// Inspecting and repairing a journal.
#include "journal/QelJournalRepair.h"

#include <optional>

#include "journal/QelJournalErrors.h"
#include "journal/QelJournalFormat.h"
#include "kernel/os/QelFile.h"

namespace {

struct Segment {
  std::uint64_t first;
  std::string name;
};

std::vector<Segment> segmentsOf(const std::string& folder) {
  std::vector<Segment> out;
  // The segments come in the order qelListFolder gives their names.
  for (const std::string& name : qelListFolder(folder)) {
    if (auto first = qelSegmentFirst(name)) out.push_back({*first, name});
  }
  return out;
}

// The consumed position, and whether the checkpoint was damaged (then 0).
std::pair<std::uint64_t, bool> consumedOf(const std::string& folder) {
  auto f = QelFile::openIfExists(folder + "/" + kCheckpointName, QelFile::readOnly);
  // A missing checkpoint means nothing was consumed and is not counted as damage; only unreadable
  // contents set the flag.
  if (!f) return {0, false};
  auto position = qelDecodeCheckpoint(f->readAll());
  return position ? std::make_pair(*position, false) : std::make_pair(std::uint64_t{0}, true);
}

}  // namespace

bool QelJournalReport::intact() const {
  if (checkpointDamaged) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].damaged) return false;
    // A torn tail is only expected in the last segment, where a write may have been cut short; in
    // any earlier segment it fails the report.
    if (segments[i].tornBytes > 0 && i + 1 != segments.size()) return false;
  }
  return true;
}

QelJournalReport qelInspectJournal(const std::string& folder) {
  QelJournalReport report;
  report.exists = qelFileExists(folder);
  if (!report.exists) return report;
  std::tie(report.consumed, report.checkpointDamaged) = consumedOf(folder);
  for (const Segment& s : segmentsOf(folder)) {
    QelJournalSegmentReport r;
    r.file = folder + "/" + s.name;
    r.first = s.first;
    const std::string bytes = QelFile(r.file, QelFile::readOnly).readAll();
    r.bytes = bytes.size();
    // alsoAfterDamage is true, so the records and waiting counts include frames found past a
    // damage.
    QelSegmentScan scan = qelScanSegment(
        bytes, s.first,
        [&](std::uint64_t at, const std::int32_t*, const std::uint8_t*, std::size_t count) {
          r.records += count;
          // A record counts as waiting when its position is at or past the consumed one.
          for (std::size_t i = 0; i < count; ++i) report.waiting += at + i >= report.consumed;
        },
        true);
    r.damaged = scan.damaged;
    r.damageOffset = scan.damageOffset;
    r.tornBytes = scan.tornBytes;
    report.segments.push_back(r);
  }
  return report;
}

void qelFinishJournalRepair(const std::string& folder) {
  // A repair stopped after renaming the old folder away but before moving the new one in leaves
  // only .repair; this finishes that swap before anything else looks at the folder.
  if (!qelFileExists(folder) && qelFileExists(folder + ".repair")) {
    qelRenameFile(folder + ".repair", folder);
  }
}

QelJournalRepairResult qelRepairJournal(const std::string& folder) {
  qelFinishJournalRepair(folder);
  QelFile lock(folder + "/" + kLockName, QelFile::create);
  // The lock file is created when missing; tryLock fails while a running indexer holds it.
  if (!lock.tryLock()) {
    throw QelExcJournalInUse("the journal " + folder + " is used by an indexer; stop it first");
  }
  QelJournalRepairResult result;
  // A damaged checkpoint counts as 0: then every intact record is kept.
  const std::uint64_t consumed = consumedOf(folder).first;
  // Every intact record after the consumed position, in the order of the
  // segments and of the frames within them.
  std::vector<std::int32_t> ids;
  std::vector<std::uint8_t> kinds;
  for (const Segment& s : segmentsOf(folder)) {
    const std::string bytes = QelFile(folder + "/" + s.name, QelFile::readOnly).readAll();
    std::uint64_t kept = 0;
    qelScanSegment(
        bytes, s.first,
        [&](std::uint64_t at, const std::int32_t* frameIds, const std::uint8_t* frameKinds,
            std::size_t count) {
          // `kept` adds up the bytes of delivered frames, so whatever is left over in the file
          // counts as dropped.
          kept += qelFrameSize(count);
          for (std::size_t i = 0; i < count; ++i) {
            // Records below the consumed position are already in the index and are not carried
            // over.
            if (at + i < consumed) continue;
            ids.push_back(frameIds[i]);
            kinds.push_back(frameKinds[i]);
          }
        },
        true);
    result.droppedBytes += bytes.size() - kept;
  }
  result.kept = ids.size();

  // The new journal, whole, beside the old one.
  const std::string fresh = folder + ".repair";
  // A leftover .repair folder from an earlier attempt is emptied before it is rebuilt.
  for (const std::string& name : qelListFolder(fresh)) qelRemoveFile(fresh + "/" + name);
  qelMakeFolders(fresh);
  std::string frames;
  // The kept records are renumbered from `consumed` onward with no gaps; for example, consumed 500
  // and 30 kept records give one segment holding positions 500 to 529.
  qelEncodeFrames(frames, consumed, ids.data(), kinds.data(), ids.size());
  // Both files are written durably before any rename, so the swap never puts an incomplete journal
  // in place.
  qelWriteFileDurably(fresh + "/" + qelSegmentName(consumed), frames);
  qelWriteFileDurably(fresh + "/" + kCheckpointName, qelEncodeCheckpoint(consumed));

  // The old journal is kept as it was, then the new one takes its place.
  result.damagedCopy = folder + ".damaged";
  if (qelFileExists(result.damagedCopy)) {  // the copy of an earlier repair
    for (const std::string& name : qelListFolder(result.damagedCopy)) {
      qelRemoveFile(result.damagedCopy + "/" + name);
    }
    qelRemoveFolder(result.damagedCopy);
  }
  // The old folder is renamed away first; a stop between these two renames leaves only .repair,
  // which qelFinishJournalRepair completes.
  qelRenameFile(folder, result.damagedCopy);
  qelRenameFile(fresh, folder);
  return result;
}
