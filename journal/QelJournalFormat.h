// SPDX-License-Identifier: GPL-2.0-or-later
// The journal's format on disk, in one place for the writer, the reader and
// the repair. A journal is a folder of segment files, each named by the
// position (the number of records before it in the journal's history) of
// its first record, plus a checkpoint that says how many records the index
// has taken. A segment is a sequence of frames, one per group commit:
//
//   u32 crc32c   of everything after it in the frame
//   u32 count    records in the frame, 1 to kMaxFrameRecords
//   u64 first    position of the frame's first record
//   i32 ids[count]
//   u8  kinds[(count + 3) / 4]   two bits a record, the first in the low bits
//
// little-endian throughout: 4.25 bytes a record and 16 a frame. The frames
// of a segment follow each other without a gap in position. Pure functions;
// any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr std::uint32_t kMaxFrameRecords = 1u << 20;
// A segment is closed and a new one begun once it holds this many bytes, or
// once it holds kSmallSegmentBytes and everything in it has been consumed,
// so that the disk holds what waits and not what went through.
inline constexpr std::uint64_t kSegmentBytes = 16u << 20;
inline constexpr std::uint64_t kSmallSegmentBytes = 1u << 20;

// Bytes of a frame of `count` records.
inline std::size_t qelFrameSize(std::size_t count) {
  return kFrameHeaderSize + 4 * count + (count + 3) / 4;
}

// Appends the frames of `count` records (as many frames as kMaxFrameRecords
// asks for) to `out`. `kinds` are DocKind codes (wire/QelCollectorRecord.h):
// 0 new, 1 changed, 2 other.
void qelEncodeFrames(std::string& out, std::uint64_t first, const std::int32_t* ids,
                     const std::uint8_t* kinds, std::size_t count);

// What reading one segment found.
struct QelSegmentScan {
  std::uint64_t intactBytes = 0;         // bytes of frames read in order from the start
  std::uint64_t nextPosition = 0;        // position after the last of them
  bool damaged = false;                  // a bad frame with intact frames after it
  std::uint64_t damageOffset = 0;        // where the bad frame begins
  std::uint64_t intactRecordsAfter = 0;  // records of the intact frames after it
  std::uint64_t tornBytes = 0;           // bytes after the last intact frame, none intact
};

// Called for each intact frame in order, with the ids and the kinds
// (unpacked) of its records.
using QelFrameSink = std::function<void(std::uint64_t first, const std::int32_t* ids,
                                        const std::uint8_t* kinds, std::size_t count)>;

// Reads the frames of a segment whose first record has position `first`.
// A frame that is short, out of place or fails its checksum ends the
// segment; when an intact frame follows it anywhere after (found by looking
// at every later offset) the segment is damaged, else the rest is a torn
// tail that a write cut short. Frames after a damage are not given to
// `sink` unless `alsoAfterDamage` (the repair keeps them).
QelSegmentScan qelScanSegment(const std::string& bytes, std::uint64_t first,
                              const QelFrameSink& sink, bool alsoAfterDamage = false);

// The checkpoint: the consumed position, checksummed (16 bytes).
std::string qelEncodeCheckpoint(std::uint64_t consumed);
// The consumed position, or nothing when the bytes are not a checkpoint.
std::optional<std::uint64_t> qelDecodeCheckpoint(const std::string& bytes);

// File names in the journal's folder.
inline constexpr const char* kCheckpointName = "consumed";
inline constexpr const char* kLockName = "lock";
// "<20 digits>.log" for a segment that begins at `first`.
std::string qelSegmentName(std::uint64_t first);
// The first position a segment name gives, or nothing for another name.
std::optional<std::uint64_t> qelSegmentFirst(const std::string& name);
