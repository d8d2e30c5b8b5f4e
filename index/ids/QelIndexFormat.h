// SPDX-License-Identifier: GPL-2.0-or-later
// The on-disk format of an index of the ids engine, in one place for the
// engine and its checks. Beside the files every index has (index/QelIndexFiles.h),
// an ids index keeps in its folder:
//
//   manifest       what the index holds: its runs, the valid length of the
//                  scheduled log and the counts; rewritten whole (write,
//                  sync, rename) at every change, so status reads only it
//   scheduled.log  the scheduled documents: checksummed segments, appended
//   run-<n>.ids    the runs: a level-0 run is a scheduled log an update took
//                  over as it was; a run of a higher level is a merge of
//                  runs of the level below, sorted ids in checksummed blocks
//
// Every file that holds data carries checksums (CRC-32C), so a flipped byte
// is found. Little-endian throughout. Pure functions; any thread may call
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "index/QelIndexFiles.h"

// One run of the manifest.
struct QelIndexRun {
  std::uint64_t id = 0;
  std::uint8_t level = 0;     // 0: a scheduled log taken over; 1 and up: merged
  std::uint32_t records = 0;  // ids in the file (a level-0 run may hold one twice)
  std::uint32_t fresh = 0;    // ids that were new to the index when it was made
  std::uint64_t bytes = 0;    // valid length of the file
  bool damaged = false;       // a damage was found in it
  bool operator==(const QelIndexRun&) const = default;
};

struct QelIndexManifest {
  std::uint64_t generation = 0;
  std::uint64_t nextRunId = 1;
  std::uint64_t scheduledBytes = 0;  // valid length of scheduled.log
  std::uint32_t scheduledCount = 0;  // distinct ids in it
  std::vector<QelIndexRun> runs;     // oldest first

  // Ids in the runs of level 1 and up, and in those of level 0: each id of
  // the index counts once, in the run that first held it.
  std::uint32_t primaryCount() const;
  std::uint32_t secondaryCount() const;
};

std::string qelEncodeManifest(const QelIndexManifest& m);
std::optional<QelIndexManifest> qelDecodeManifest(const std::string& bytes);

// A merged run: "'QELRUN01', u32 count, u32 block, u32 crc32c of the 16
// bytes before", then blocks of `block` sorted ids, each followed by its
// crc32c. A damaged block loses its own ids only.
inline constexpr std::uint32_t kRunBlockIds = 16384;
std::string qelEncodeRun(const std::vector<std::int32_t>& sortedIds);
QelIdFileScan qelScanRun(const std::string& bytes, const QelIdSink& sink);

// File names in the index's folder.
inline constexpr const char* kIndexManifest = "manifest";
inline constexpr const char* kIndexScheduled = "scheduled.log";
std::string qelRunName(std::uint64_t id);
std::optional<std::uint64_t> qelRunId(const std::string& name);
