// SPDX-License-Identifier: GPL-2.0-or-later
// The files that every index has: the info file and the segments of a
// scheduled log.
#include "index/QelIndexFiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/config/QelHome.h"
#include "kernel/lang/QelBytes.h"
#include "kernel/lang/QelCrc32.h"
#include "kernel/lang/QelCrc32c.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"

namespace {

constexpr std::uint32_t kLogMagic = 0x544C4551;     // "QELT"
constexpr std::uint32_t kOldLogMagic = 0x534C4551;  // "QELS", the older version's

// The log segment at `at` when it is intact: its id count, and whether it
// was written by the older version.
std::optional<std::uint32_t> segmentAt(const std::string& bytes, std::size_t at, std::size_t end) {
  // A segment is the magic, the id count, count ids and a checksum, 4 bytes each: 3 ids take 12 +
  // 12 = 24 bytes, and fewer than 12 bytes left can hold none.
  if (end - at < 12) return std::nullopt;
  const char* p = bytes.data() + at;
  const std::uint32_t magic = qelGetBytes<std::uint32_t>(p);
  if (magic != kLogMagic && magic != kOldLogMagic) return std::nullopt;
  const std::uint32_t count = qelGetBytes<std::uint32_t>(p + 4);
  const std::size_t body = 4 * static_cast<std::size_t>(count);
  // Capping count keeps body at 1 GiB at most, and end - at is at least 12 here, so the length
  // test cannot wrap.
  if (count > (1u << 28) || end - at - 12 < body) return std::nullopt;
  const std::uint32_t crc = qelGetBytes<std::uint32_t>(p + 8 + body);
  // The checksum covers the count and the ids but not the magic, and which checksum is used
  // follows from the magic.
  const std::uint32_t sum =
      magic == kLogMagic ? qelCrc32c(p + 4, 4 + body) : qelCrc32(p + 4, 4 + body);
  if (sum != crc) return std::nullopt;
  return count;
}

}  // namespace

void qelDeliverIds(const std::string& bytes, std::size_t at, std::size_t count,
                   const QelIdSink& sink) {
  if (count == 0) return;
  // Copying into a vector hands the sink ids at aligned addresses whatever the offset; an empty
  // segment never reaches the sink.
  std::vector<std::int32_t> ids(count);
  std::memcpy(ids.data(), bytes.data() + at, 4 * count);
  sink(ids.data(), count);
}

std::string qelIndexFolder(const QelString& name) {
  return qelHomePath("index") + "/" + name.str();
}

std::string qelEncodeIndexInfoFile(const QelIndexInfoFile& info) {
  // Fields at their defaults write no line: an ids index with one shard and no language or
  // webspace gets the name line and the checksum line only.
  std::string text = "libraryServiceName=" + info.libraryServiceName;
  // An ids index keeps the one line the older versions wrote and read.
  if (info.engine != "ids") text += "\nengine=" + info.engine;
  if (!info.language.empty()) text += "\nlanguage=" + info.language;
  if (!info.webspace.empty()) text += "\nwebspace=" + info.webspace;
  if (info.shards != 1) text += "\nshards=" + std::to_string(info.shards);
  char crc[32];
  // The checksum covers every line before it without the last newline, exactly the text the
  // decoder keeps in front of "\ncrc32c=".
  std::snprintf(crc, sizeof crc, "crc32c=%08x", qelCrc32c(text.data(), text.size()));
  return text + "\n" + crc + "\n";
}

std::string qelEncodeIndexInfo(const std::string& libraryServiceName) {
  QelIndexInfoFile info;
  info.libraryServiceName = libraryServiceName;
  return qelEncodeIndexInfoFile(info);
}

std::optional<QelIndexInfoFile> qelDecodeIndexInfoFile(const std::string& bytes) {
  const auto crcAt = bytes.find("\ncrc32c=");
  std::string text = bytes.substr(0, crcAt);
  if (crcAt == std::string::npos) {
    // The older version wrote the name alone; nothing to hold it against.
    text = text.substr(0, text.find('\n'));
  } else {
    // sscanf reads at most eight hex digits after "crc32c="; no number or a mismatch rejects the
    // whole file.
    unsigned crc = 0;
    // The oldest checksummed files cover their first line only, and had one.
    if (std::sscanf(bytes.c_str() + crcAt + 8, "%8x", &crc) != 1 ||
        crc != qelCrc32c(text.data(), text.size())) {
      return std::nullopt;
    }
  }
  QelIndexInfoFile info;
  std::size_t at = 0;
  bool first = true;
  // Using <= also visits a last line with no newline; a line with an unknown key, or none, is
  // ignored.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    const std::string key = eq == std::string::npos ? "" : line.substr(0, eq);
    // A line without '=' is taken whole as its value, so the first line gives the name whatever
    // its key: "x" and "libraryServiceName=x" both give x.
    const std::string value = eq == std::string::npos ? line : line.substr(eq + 1);
    if (first) {
      info.libraryServiceName = value;
    } else if (key == "engine") {
      info.engine = value;
    } else if (key == "language") {
      info.language = value;
    } else if (key == "webspace") {
      info.webspace = value;
    } else if (key == "shards") {
      char* stop = nullptr;
      const unsigned long n = std::strtoul(value.c_str(), &stop, 10);
      // An empty value, trailing characters such as "4a", or a count outside 1 to kIndexMaxShards
      // rejects the whole file.
      if (value.empty() || *stop != '\0' || n < 1 || n > kIndexMaxShards) return std::nullopt;
      info.shards = static_cast<unsigned>(n);
    }
    first = false;
    at = end + 1;
  }
  return info;
}

std::optional<QelIndexInfoFile> qelReadIndexInfo(const QelString& name) {
  // An invalid folder name or a missing info file counts as no index; an info file that exists but
  // does not decode throws instead.
  if (!qelValidFolderName(name.str())) return std::nullopt;
  const std::string path = qelIndexFolder(name) + "/" + kIndexInfo;
  std::optional<QelFile> f = QelFile::openIfExists(path, QelFile::readOnly);
  if (!f) return std::nullopt;
  std::optional<QelIndexInfoFile> info = qelDecodeIndexInfoFile(f->readAll());
  if (!info) {
    throw QelExcFatal("TextSearch", kErrIndexDamaged,
                      "the info file of index " + name.str() + " is damaged (" + path + ")");
  }
  return info;
}

QelIndexInfoFile qelExistingIndexInfo(const QelString& name) {
  std::optional<QelIndexInfoFile> info = qelReadIndexInfo(name);
  // Only absence reaches here; a damaged info file already threw kErrIndexDamaged inside
  // qelReadIndexInfo.
  if (!info) {
    throw QelExcFatal("TextSearch", kErrIndexMissing,
                      "text-search index " + name.str() + " does not exist (folder " +
                          qelIndexFolder(name) + ")");
  }
  return *info;
}

std::vector<std::string> qelIndexNames() {
  const std::string folder = qelHomePath("index");
  std::vector<std::string> names;
  for (const std::string& n : qelListFolder(folder)) {
    // Only the info file's existence is checked, so an index whose info file is damaged is still
    // listed.
    if (qelValidFolderName(n) && qelFileExists(folder + "/" + n + "/" + kIndexInfo)) {
      names.push_back(n);
    }
  }
  return names;
}

std::optional<std::string> qelDecodeIndexInfo(const std::string& bytes) {
  std::optional<QelIndexInfoFile> info = qelDecodeIndexInfoFile(bytes);
  if (!info) return std::nullopt;
  return info->libraryServiceName;
}

void qelAppendLogSegment(std::string& out, const std::int32_t* ids, std::size_t count) {
  const std::size_t at = out.size();
  qelPutBytes(out, kLogMagic);
  qelPutBytes(out, static_cast<std::uint32_t>(count));
  out.append(reinterpret_cast<const char*>(ids), 4 * count);
  // The same layout segmentAt reads back, with the CRC-32C over the count and the ids.
  qelPutBytes(out, qelCrc32c(out.data() + at + 4, 4 + 4 * count));
}

QelIdFileScan qelScanLog(const std::string& bytes, std::uint64_t validBytes,
                         const QelIdSink& sink) {
  QelIdFileScan scan;
  // Bytes past validBytes are never scanned, even when the string holds them.
  const std::size_t end = std::min<std::size_t>(bytes.size(), validBytes);
  std::size_t at = 0;
  while (at < end) {
    if (auto count = segmentAt(bytes, at, end)) {
      qelDeliverIds(bytes, at + 8, *count, sink);
      scan.intactIds += *count;
      at += 12 + 4 * static_cast<std::size_t>(*count);
      continue;
    }
    // A bad segment: the next intact one, if any, ends the damage.
    std::size_t next = at + 1;
    while (next < end && !segmentAt(bytes, next, end)) ++next;
    // With no intact segment after it, everything from at to end counts as torn rather than
    // damaged.
    if (next >= end) {
      scan.tornBytes = end - at;
      break;
    }
    // Records the damage as offset and length, then resumes at the next intact segment: a bad
    // segment at 24 with the next intact one at 60 records (24, 36).
    scan.damaged.emplace_back(at, next - at);
    at = next;
  }
  return scan;
}
