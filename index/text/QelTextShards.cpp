// SPDX-License-Identifier: GPL-2.0-or-later
// The shards of a text index: their folders, their opening as one, and the
// ids between two positions of the scheduled logs.
#include "index/text/QelTextShards.h"

#include <optional>
#include <tuple>

#include "index/text/QelScheduledLog.h"
#include "kernel/os/QelFile.h"

// Shard 0 keeps the index's database folder unchanged, so an index made before shards opens as
// shard 0. For example, shard 2 of folder F is qelTextDatabaseFolder(F) followed by "-2".
std::string qelTextShardFolder(const std::string& folder, unsigned shard) {
  const std::string first = qelTextDatabaseFolder(folder);
  return shard == 0 ? first : first + "-" + std::to_string(shard);
}

std::vector<unsigned> qelRecoverTextShards(const std::string& folder, unsigned shards) {
  std::vector<unsigned> recovered;
  for (unsigned s = 0; s < shards; ++s) {
    const std::string shard = qelTextShardFolder(folder, s);
    const std::string old = qelTextShardOldFolder(shard);
    // A shard is put back only when its folder is missing and its old folder exists. A shard whose
    // folder exists is left alone even if an old folder lies beside it, and a shard missing both
    // is skipped, not made.
    if (qelFileExists(shard) || !qelFileExists(old)) continue;
    qelRenameFile(old, shard);
    recovered.push_back(s);
  }
  // One sync of the index folder makes the renames durable. Nothing is synced when no shard was
  // put back.
  if (!recovered.empty()) qelSyncFolder(folder);
  return recovered;
}

bool qelTextShardsExist(const std::string& folder, unsigned shards) {
  for (unsigned s = 0; s < shards; ++s) {
    if (!qelFileExists(qelTextShardFolder(folder, s))) return false;
  }
  return true;
}

Xapian::Database qelOpenTextShards(const std::string& folder, unsigned shards) {
  // A single shard is opened directly, and so is shard 0 when `shards` is 0.
  if (shards <= 1) return Xapian::Database(qelTextShardFolder(folder, 0));
  // Adding the shards in shard order makes local docid l of shard s appear as (l - 1) * N + s + 1,
  // which is the document id that qelTextShardOf and qelTextLocalDocid split.
  Xapian::Database all;
  for (unsigned s = 0; s < shards; ++s)
    all.add_database(Xapian::Database(qelTextShardFolder(folder, s)));
  return all;
}

bool qelTextPositionBefore(const QelTextPosition& a, const QelTextPosition& b) {
  // Compares by generation first, then offset, then skip. For example, (3, 100, 5) comes before
  // (3, 200, 0), and that comes before (4, 0, 0).
  return std::tie(a.generation, a.offset, a.skip) < std::tie(b.generation, b.offset, b.skip);
}

std::vector<std::int32_t> qelTextIdsBetween(const std::string& folder, const QelTextPosition& from,
                                            const QelTextPosition& to) {
  std::vector<std::int32_t> out;
  // Equal or reversed positions yield no ids.
  if (!qelTextPositionBefore(from, to)) return out;
  auto append = [&](const std::vector<std::int32_t>& ids, std::size_t first, std::size_t last) {
    // Also stops at ids.size(), so a skip past the records read appends nothing instead of reading
    // beyond them.
    for (std::size_t i = first; i < last && i < ids.size(); ++i) out.push_back(ids[i]);
  };
  if (from.generation == to.generation && from.offset == to.offset) {
    // Both after the same read: its records from one skip to the other.
    const QelScheduledLog::Taken t =
        QelScheduledLog::read(qelTextLogPath(folder, from.generation), from.offset, std::nullopt);
    // For example, from = (2, 40, 3) and to = (2, 40, 7) give the ids at indexes 3 to 6 of the
    // read from offset 40.
    append(t.ids, from.skip, to.skip);
    return out;
  }
  // Only generations from from.generation to to.generation are read. The first is read from
  // from.offset and the others from 0; the last ends at to.offset and the others at their end. A
  // skip is applied only in from's generation.
  for (std::uint64_t g : qelTextLogGenerations(folder)) {
    if (g < from.generation || g > to.generation) continue;
    const std::uint64_t start = g == from.generation ? from.offset : 0;
    const std::optional<std::uint64_t> end =
        g == to.generation ? std::optional<std::uint64_t>(to.offset) : std::nullopt;
    const QelScheduledLog::Taken t = QelScheduledLog::read(qelTextLogPath(folder, g), start, end);
    append(t.ids, g == from.generation ? from.skip : 0, t.ids.size());
  }
  // The records that `to` counts past its offset lie beyond the loop's end bound, so they are read
  // again from to.offset. For example, to = (5, 80, 2) adds the first two ids read from offset 80
  // of generation 5.
  if (to.skip > 0) {
    const QelScheduledLog::Taken t =
        QelScheduledLog::read(qelTextLogPath(folder, to.generation), to.offset, std::nullopt);
    append(t.ids, 0, to.skip);
  }
  return out;
}
