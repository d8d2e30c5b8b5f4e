// SPDX-License-Identifier: GPL-2.0-or-later
// The files of an index of the ids engine: its manifest and runs.
#include "index/ids/QelIndexFormat.h"

#include <cstdio>
#include <cstring>

#include "kernel/lang/QelBytes.h"
#include "kernel/lang/QelCrc32.h"
#include "kernel/lang/QelCrc32c.h"

namespace {

constexpr char kManifestMagic[8] = {'Q', 'E', 'L', 'M', 'A', 'N', '0', '2'};
constexpr char kRunMagic[8] = {'Q', 'E', 'L', 'R', 'U', 'N', '0', '1'};
// A run's manifest entry is 26 bytes, in the order the encoder writes them: id 8, level 1, records
// 4, fresh 4, bytes 8 and the damaged flag 1.
constexpr std::size_t kRunEntry = 8 + 1 + 4 + 4 + 8 + 1;

}  // namespace

std::uint32_t QelIndexManifest::primaryCount() const {
  std::uint32_t n = 0;
  // Sums `fresh` over the runs of level 1 and up only. The level-0 runs are summed by
  // secondaryCount, so no run counts in both.
  for (const QelIndexRun& r : runs) n += r.level > 0 ? r.fresh : 0;
  return n;
}

std::uint32_t QelIndexManifest::secondaryCount() const {
  std::uint32_t n = 0;
  for (const QelIndexRun& r : runs) n += r.level == 0 ? r.fresh : 0;
  return n;
}

std::string qelEncodeManifest(const QelIndexManifest& m) {
  std::string out(kManifestMagic, 8);
  qelPutBytes(out, m.generation);
  qelPutBytes(out, m.nextRunId);
  qelPutBytes(out, m.scheduledBytes);
  qelPutBytes(out, m.scheduledCount);
  qelPutBytes(out, static_cast<std::uint32_t>(m.runs.size()));
  for (const QelIndexRun& r : m.runs) {
    qelPutBytes(out, r.id);
    qelPutBytes(out, r.level);
    qelPutBytes(out, r.records);
    qelPutBytes(out, r.fresh);
    qelPutBytes(out, r.bytes);
    qelPutBytes(out, static_cast<std::uint8_t>(r.damaged ? 1 : 0));
  }
  // The checksum covers every byte before it, the magic included, and it ends the file.
  qelPutBytes(out, qelCrc32c(out.data(), out.size()));
  return out;
}

std::optional<QelIndexManifest> qelDecodeManifest(const std::string& bytes) {
  // The header is 40 bytes: magic, generation, nextRunId, scheduledBytes, scheduledCount and the
  // run count, which sits at offset 36.
  constexpr std::size_t kHead = 8 + 8 + 8 + 8 + 4 + 4;
  if (bytes.size() < kHead + 4 || std::memcmp(bytes.data(), kManifestMagic, 8) != 0) {
    return std::nullopt;
  }
  const char* p = bytes.data();
  const std::uint32_t runs = qelGetBytes<std::uint32_t>(p + kHead - 4);
  // The length must match the run count exactly: with 2 runs that is 40 + 2 × 26 + 4 = 96 bytes.
  // Counts above 100000 are rejected outright.
  if (runs > 100000 || bytes.size() != kHead + runs * kRunEntry + 4) return std::nullopt;
  // Any mismatch makes the whole manifest unreadable (nullopt) instead of partly decoded.
  if (qelCrc32c(p, bytes.size() - 4) != qelGetBytes<std::uint32_t>(p + bytes.size() - 4)) {
    return std::nullopt;
  }
  QelIndexManifest m;
  m.generation = qelGetBytes<std::uint64_t>(p + 8);
  m.nextRunId = qelGetBytes<std::uint64_t>(p + 16);
  m.scheduledBytes = qelGetBytes<std::uint64_t>(p + 24);
  m.scheduledCount = qelGetBytes<std::uint32_t>(p + 32);
  for (std::uint32_t i = 0; i < runs; ++i) {
    const char* e = p + kHead + i * kRunEntry;
    QelIndexRun r;
    r.id = qelGetBytes<std::uint64_t>(e);
    r.level = qelGetBytes<std::uint8_t>(e + 8);
    r.records = qelGetBytes<std::uint32_t>(e + 9);
    r.fresh = qelGetBytes<std::uint32_t>(e + 13);
    r.bytes = qelGetBytes<std::uint64_t>(e + 17);
    r.damaged = qelGetBytes<std::uint8_t>(e + 25) != 0;
    m.runs.push_back(r);
  }
  return m;
}

std::string qelEncodeRun(const std::vector<std::int32_t>& sortedIds) {
  std::string out(kRunMagic, 8);
  qelPutBytes(out, static_cast<std::uint32_t>(sortedIds.size()));
  qelPutBytes(out, kRunBlockIds);
  // The header's own checksum covers its first 16 bytes, so a damaged count or block size is
  // caught before any block is read.
  qelPutBytes(out, qelCrc32c(out.data(), 16));
  // Reserves the exact size. For 20000 ids that is 20 bytes of header, 80000 bytes of ids and two
  // block checksums: 80028 bytes.
  out.reserve(20 + sortedIds.size() * 4 + (sortedIds.size() / kRunBlockIds + 1) * 4);
  for (std::size_t at = 0; at < sortedIds.size(); at += kRunBlockIds) {
    const std::size_t n = std::min<std::size_t>(kRunBlockIds, sortedIds.size() - at);
    const std::size_t from = out.size();
    // The last block may be shorter: 20000 ids make one block of 16384 and one of 3616, each
    // followed by the checksum of its own bytes.
    out.append(reinterpret_cast<const char*>(sortedIds.data() + at), 4 * n);
    qelPutBytes(out, qelCrc32c(out.data() + from, 4 * n));
  }
  return out;
}

QelIdFileScan qelScanRun(const std::string& bytes, const QelIdSink& sink) {
  QelIdFileScan scan;
  if (bytes.size() < 20 || std::memcmp(bytes.data(), kRunMagic, 8) != 0 ||
      qelCrc32c(bytes.data(), 16) != qelGetBytes<std::uint32_t>(bytes.data() + 16) ||
      qelGetBytes<std::uint32_t>(bytes.data() + 12) != kRunBlockIds) {
    // A bad header marks the whole file as one damaged range and delivers no ids, since its count
    // and block size cannot be relied on.
    scan.damaged.emplace_back(0, bytes.size());
    return scan;
  }
  const std::uint64_t count = qelGetBytes<std::uint32_t>(bytes.data() + 8);
  std::size_t at = 20;
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kRunBlockIds, count - done));
    const std::size_t size = 4 * n + 4;
    // The file ends inside a block, so everything from here on is damaged and the scan stops.
    if (bytes.size() - at < size) {
      scan.damaged.emplace_back(at, bytes.size() - at);
      return scan;
    }
    if (qelCrc32c(bytes.data() + at, 4 * n) ==
        qelGetBytes<std::uint32_t>(bytes.data() + at + 4 * n)) {
      qelDeliverIds(bytes, at, n, sink);
      scan.intactIds += n;
    } else {
      scan.damaged.emplace_back(at, size);
    }
    at += size;
    done += n;
  }
  // Bytes past the last block the count calls for are reported as damaged too.
  if (at != bytes.size()) scan.damaged.emplace_back(at, bytes.size() - at);
  return scan;
}

std::string qelRunName(std::uint64_t id) {
  char name[40];
  // Zero-padded to 16 digits, so the name of an id below 10^16 is 24 characters long and names
  // sort in id order.
  std::snprintf(name, sizeof name, "run-%016llu.ids", static_cast<unsigned long long>(id));
  return name;
}

std::optional<std::uint64_t> qelRunId(const std::string& name) {
  if (name.size() != 24 || name.compare(0, 4, "run-") != 0 || name.compare(20, 4, ".ids") != 0) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  // Only exactly 16 decimal digits are accepted. The largest is 9999999999999999, so v cannot
  // overflow.
  for (std::size_t i = 4; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return v;
}
