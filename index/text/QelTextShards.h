// SPDX-License-Identifier: GPL-2.0-or-later
// The shards of a text index: the Xapian databases it is spread over, where
// each lives, which shard a document goes to, how a reader opens them as
// one, and the order of the positions each shard commits. Xapian's own
// interleaving: document id `id` is local docid (id - 1) / N + 1 of shard
// (id - 1) % N, so that the N shards opened together in shard order (
// Xapian::Database::add_database) see docid = id, and rank with the whole
// index's statistics. Pure functions; any thread.
#pragma once

#include <xapian.h>

#include <cstdint>
#include <string>
#include <vector>

#include "index/text/QelTextIndexLayout.h"

// The folder of shard `shard`: <folder>/xapian for shard 0 (the one folder
// of an index made before shards), <folder>/xapian-<shard> for the others.
std::string qelTextShardFolder(const std::string& folder, unsigned shard);

// The shard of document `id` among `shards`, and its docid there.
inline unsigned qelTextShardOf(std::int32_t id, unsigned shards) {
  return static_cast<unsigned>((static_cast<std::uint32_t>(id) - 1) % shards);
}
inline Xapian::docid qelTextLocalDocid(std::int32_t id, unsigned shards) {
  return (static_cast<std::uint32_t>(id) - 1) / shards + 1;
}

// The folder a compaction moves shard folder `shardFolder` to while it
// puts the compacted copy in its place, and the one it compacts into.
inline std::string qelTextShardOldFolder(const std::string& shardFolder) {
  return shardFolder + ".old";
}
inline std::string qelTextShardCompactFolder(const std::string& shardFolder) {
  return shardFolder + ".compact";
}

// Puts back each shard of `folder` that a compaction stopped between its
// two renames left without its folder (moved to its old folder, whole):
// the old folder becomes the shard's again. Returns the shards put back.
// Any thread; the caller keeps writers away (the indexer before it opens
// the shards, qelidx compact before it locks them). Throws QelExcFileError.
std::vector<unsigned> qelRecoverTextShards(const std::string& folder, unsigned shards);

// Whether every shard of the index in `folder` exists (the indexer makes
// them all at its first start).
bool qelTextShardsExist(const std::string& folder, unsigned shards);
// The `shards` shards of `folder` opened as one database. Throws
// Xapian::Error (DatabaseOpeningError when one is not there).
Xapian::Database qelOpenTextShards(const std::string& folder, unsigned shards);

// Positions in the order the indexer reaches them (every position a shard
// commits comes from the one sequence of the indexer's reads).
bool qelTextPositionBefore(const QelTextPosition& a, const QelTextPosition& b);
// The ids the logs of `folder` hold from `from` up to `to`, in log order.
// Throws QelExcFileError.
std::vector<std::int32_t> qelTextIdsBetween(const std::string& folder, const QelTextPosition& from,
                                            const QelTextPosition& to);
