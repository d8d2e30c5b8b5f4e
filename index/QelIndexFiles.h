// SPDX-License-Identifier: GPL-2.0-or-later
// The files that every index has, whatever its engine, and their names: an
// index named N lives in $QEL_HOME/index/N/, which holds
//
//   info   "key=value" lines (the library service, the engine, the language,
//          the webspace and the shards of a text index) and a line with
//          their CRC-32C
//   lock   the advisory lock that a writer of the index holds
//   hold   present while an administrator holds the index
//
// and the engine's own files (index/ids/QelIndexFormat.h,
// index/text/QelTextIndexLayout.h). Both engines log what was scheduled in
// the same checksummed segments, written and read here. Little-endian
// throughout. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/lang/QelString.h"

// The folder of the index `name`: $QEL_HOME/index/<name>.
std::string qelIndexFolder(const QelString& name);

// The info file: "key=value" lines, then "crc32c=<hex>" of the bytes before
// that line's line end. An index made before engines could be chosen has
// the service line alone and is an `ids` index.
struct QelIndexInfoFile {
  std::string libraryServiceName;
  std::string engine = "ids";  // "ids" or "text"
  std::string language;        // the stemmer of a text index ("none": no stemming)
  std::string webspace;        // whose documents a text index holds; "" until its first start
  // The Xapian databases a text index is spread over, 1 to kIndexMaxShards;
  // written only when more than 1, so that an index of one shard has the
  // file that versions before shards wrote (and read: they skip keys they
  // do not know).
  unsigned shards = 1;
};
inline constexpr unsigned kIndexMaxShards = 64;
std::string qelEncodeIndexInfo(const std::string& libraryServiceName);
std::string qelEncodeIndexInfoFile(const QelIndexInfoFile& info);
// The library service name, or nothing when the file is damaged. A file
// without the checksum line (written by an older version) is taken as it is.
std::optional<std::string> qelDecodeIndexInfo(const std::string& bytes);
// Every key, or nothing when the file is damaged (or names a number of
// shards out of range).
std::optional<QelIndexInfoFile> qelDecodeIndexInfoFile(const std::string& bytes);
// What the info file of index `name` says: the one reading of it, for the
// router, the engines, their administration and the search. Nothing when
// `name` cannot name an index (qelValidFolderName) or the index has no info
// file (it does not exist). Throws QelExcFatal (kErrIndexDamaged) when the
// file is damaged, QelExcFileError when it cannot be read.
std::optional<QelIndexInfoFile> qelReadIndexInfo(const QelString& name);
// The same for an index that must exist: throws QelExcFatal
// (kErrIndexMissing) when it does not.
QelIndexInfoFile qelExistingIndexInfo(const QelString& name);
// The names of the indexes in the home directory (valid names of folders
// that hold an info file), sorted. Throws QelExcFileError.
std::vector<std::string> qelIndexNames();

// What reading a file of ids found: where a damage begins, and how many
// bytes it covers up to the next intact part.
struct QelIdFileScan {
  std::uint64_t intactIds = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> damaged;  // offset, bytes
  std::uint64_t tornBytes = 0;                                   // a cut last segment of a log
};
using QelIdSink = std::function<void(const std::int32_t* ids, std::size_t count)>;
// Hands the `count` ids stored at offset `at` of `bytes` to `sink`.
void qelDeliverIds(const std::string& bytes, std::size_t at, std::size_t count,
                   const QelIdSink& sink);

// A log of segments "u32 'QELT', u32 count, i32 ids[count], u32 crc32c";
// `validBytes` of it are read. A damaged segment is skipped, and every
// intact segment after it is still read (found by looking at every later
// offset); bad bytes at the end with nothing intact after them are a torn
// tail. The older version's segments ('QELS', CRC-32) are read too.
QelIdFileScan qelScanLog(const std::string& bytes, std::uint64_t validBytes, const QelIdSink& sink);
void qelAppendLogSegment(std::string& out, const std::int32_t* ids, std::size_t count);

// File names in an index's folder.
inline constexpr const char* kIndexInfo = "info";
inline constexpr const char* kIndexLock = "lock";
inline constexpr const char* kIndexHold = "hold";
