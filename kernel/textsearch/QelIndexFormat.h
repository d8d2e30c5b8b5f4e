// The on-disk format of a text-search index, in one place for the engine and
// its checks. An index named N lives in $QEL_HOME/index/N/:
//
//   info           "libraryServiceName=<name>" and a line with its CRC-32C
//   manifest       what the index holds: its runs, the valid length of the
//                  scheduled log and the counts; rewritten whole (write,
//                  sync, rename) at every change, so status reads only it
//   scheduled.log  the scheduled documents: checksummed segments, appended
//   run-<n>.ids    the runs: a level-0 run is a scheduled log an update took
//                  over as it was; a run of a higher level is a merge of
//                  runs of the level below, sorted ids in checksummed blocks
//   lock           the advisory lock that every call holds on the index
//   hold           present while an administrator holds the index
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

// The info file: "key=value" lines, then "crc32c=<hex>" of the bytes before
// that line's line end. An index made before engines could be chosen has
// the service line alone and is an `ids` index.
struct QelIndexInfoFile {
  std::string libraryServiceName;
  std::string engine = "ids";  // "ids" or "text"
  std::string language;        // the stemmer of a text index ("none": no stemming)
  std::string webspace;        // whose documents a text index holds; "" until its first start
};
std::string qelEncodeIndexInfo(const std::string& libraryServiceName);
std::string qelEncodeIndexInfoFile(const QelIndexInfoFile& info);
// The library service name, or nothing when the file is damaged. A file
// without the checksum line (written by an older version) is taken as it is.
std::optional<std::string> qelDecodeIndexInfo(const std::string& bytes);
// Every key, or nothing when the file is damaged.
std::optional<QelIndexInfoFile> qelDecodeIndexInfoFile(const std::string& bytes);

// What reading a file of ids found: where a damage begins, and how many
// bytes it covers up to the next intact part.
struct QelIdFileScan {
  std::uint64_t intactIds = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> damaged;  // offset, bytes
  std::uint64_t tornBytes = 0;                                   // a cut last segment of a log
};
using QelIdSink = std::function<void(const std::int32_t* ids, std::size_t count)>;

// A log of segments "u32 'QELT', u32 count, i32 ids[count], u32 crc32c";
// `validBytes` of it are read. A damaged segment is skipped, and every
// intact segment after it is still read (found by looking at every later
// offset); bad bytes at the end with nothing intact after them are a torn
// tail. The older version's segments ('QELS', CRC-32) are read too.
QelIdFileScan qelScanLog(const std::string& bytes, std::uint64_t validBytes, const QelIdSink& sink);
void qelAppendLogSegment(std::string& out, const std::int32_t* ids, std::size_t count);

// A merged run: "'QELRUN01', u32 count, u32 block, u32 crc32c of the 16
// bytes before", then blocks of `block` sorted ids, each followed by its
// crc32c. A damaged block loses its own ids only.
inline constexpr std::uint32_t kRunBlockIds = 16384;
std::string qelEncodeRun(const std::vector<std::int32_t>& sortedIds);
QelIdFileScan qelScanRun(const std::string& bytes, const QelIdSink& sink);

// File names in the index's folder.
inline constexpr const char* kIndexInfo = "info";
inline constexpr const char* kIndexManifest = "manifest";
inline constexpr const char* kIndexScheduled = "scheduled.log";
inline constexpr const char* kIndexLock = "lock";
inline constexpr const char* kIndexHold = "hold";
std::string qelRunName(std::uint64_t id);
std::optional<std::uint64_t> qelRunId(const std::string& name);
