// SPDX-License-Identifier: GPL-2.0-or-later
// The journal's frames, checkpoint and file names.
#include "journal/QelJournalFormat.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/lang/QelCrc32c.h"
#include "wire/QelCollectorRecord.h"

// The journal keeps each record's kind in two bits, as these codes.
static_assert(newDocument == 0 && changedDocument == 1 && otherDocument == 2);

namespace {

constexpr std::uint32_t kCheckpointMagic = 0x434C4551;  // "QELC"

// memcpy lets the loaders read the unaligned offsets that frames fall on; the bytes are taken in
// the host's order, which is the order the encoders below store them in.
std::uint32_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The frame at `at`, when there is an intact one whose first position lies
// in [low, high]: its record count; else 0.
std::uint32_t frameAt(const std::string& bytes, std::size_t at, std::uint64_t low,
                      std::uint64_t high) {
  // Callers keep `at` at most bytes.size(), so this subtraction cannot wrap, and comparing the
  // bytes left avoids overflowing at + size.
  if (bytes.size() - at < kFrameHeaderSize) return 0;
  const char* p = bytes.data() + at;
  const std::uint32_t count = load32(p + 4);
  // A count of zero or above kMaxFrameRecords is rejected before qelFrameSize, so a garbled count
  // cannot ask for a huge frame.
  if (count == 0 || count > kMaxFrameRecords) return 0;
  const std::uint64_t first = load64(p + 8);
  if (first < low || first > high) return 0;
  const std::size_t size = qelFrameSize(count);
  if (bytes.size() - at < size) return 0;
  // The checksum covers everything after its own four bytes: count, first, ids and packed kinds.
  if (qelCrc32c(p + 4, size - 4) != load32(p)) return 0;
  return count;
}

void deliver(const std::string& bytes, std::size_t at, std::uint32_t count,
             const QelFrameSink& sink, std::vector<std::int32_t>& ids,
             std::vector<std::uint8_t>& kinds) {
  const char* p = bytes.data() + at;
  ids.resize(count);
  kinds.resize(count);
  std::memcpy(ids.data(), p + kFrameHeaderSize, 4 * static_cast<std::size_t>(count));
  const auto* packed = reinterpret_cast<const unsigned char*>(p + kFrameHeaderSize + 4 * count);
  // Record i sits in byte i / 4 at bit 2 * (i % 4); for example, i = 5 is bits 2 and 3 of byte 1.
  for (std::uint32_t i = 0; i < count; ++i) kinds[i] = (packed[i / 4] >> (2 * (i % 4))) & 3;
  // The sink gets pointers into vectors that are reused for the next frame, so they hold only
  // during the call.
  sink(load64(p + 8), ids.data(), kinds.data(), count);
}

}  // namespace

void qelEncodeFrames(std::string& out, std::uint64_t first, const std::int32_t* ids,
                     const std::uint8_t* kinds, std::size_t count) {
  while (count > 0) {
    // Long batches are split; for example, 2,500,000 records give frames of 1,048,576, 1,048,576
    // and 402,848 records, whose firsts are first, first + 1,048,576 and first + 2,097,152.
    const auto n = static_cast<std::uint32_t>(count < kMaxFrameRecords ? count : kMaxFrameRecords);
    const std::size_t at = out.size();
    out.resize(at + qelFrameSize(n));
    char* p = out.data() + at;
    std::memcpy(p + 4, &n, 4);
    std::memcpy(p + 8, &first, 8);
    std::memcpy(p + kFrameHeaderSize, ids, 4 * static_cast<std::size_t>(n));
    auto* packed = reinterpret_cast<unsigned char*>(p + kFrameHeaderSize + 4 * n);
    // The kinds are OR-ed in two bits at a time, so their bytes start cleared.
    std::memset(packed, 0, (n + 3) / 4);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Masking with 3 keeps a larger kind from spilling into its neighbour's bits.
      packed[i / 4] = static_cast<unsigned char>(packed[i / 4] | (kinds[i] & 3) << (2 * (i % 4)));
    }
    // The checksum is taken once every other field is in place, then stored in the frame's first
    // four bytes.
    const std::uint32_t crc = qelCrc32c(p + 4, qelFrameSize(n) - 4);
    std::memcpy(p, &crc, 4);
    first += n;
    ids += n;
    kinds += n;
    count -= n;
  }
}

QelSegmentScan qelScanSegment(const std::string& bytes, std::uint64_t first,
                              const QelFrameSink& sink, bool alsoAfterDamage) {
  QelSegmentScan scan;
  std::vector<std::int32_t> ids;
  std::vector<std::uint8_t> kinds;
  std::size_t at = 0;
  std::uint64_t next = first;
  while (at < bytes.size()) {
    // low == high == next: each frame must begin exactly at the position where the one before
    // ended.
    const std::uint32_t count = frameAt(bytes, at, next, next);
    if (count == 0) break;
    deliver(bytes, at, count, sink, ids, kinds);
    at += qelFrameSize(count);
    next += count;
  }
  scan.intactBytes = at;
  scan.nextPosition = next;
  // Every byte belonged to an intact frame, so there is neither damage nor a torn tail.
  if (at == bytes.size()) return scan;

  // A bad frame. Any intact frame after it makes the segment damaged: a
  // write that was cut short leaves nothing whole behind it.
  const std::size_t bad = at;
  std::uint64_t expected = next;
  // Frame boundaries after a bad frame are unknown, so every byte offset is tried until less than
  // a header remains.
  for (std::size_t probe = bad + 1; probe + kFrameHeaderSize <= bytes.size();) {
    // After damage, records may have been lost, so a frame's first may lie beyond `expected`; it
    // is bounded by the bytes still left.
    const std::uint32_t count = frameAt(bytes, probe, expected, expected + (bytes.size() - probe));
    if (count == 0) {
      ++probe;
      continue;
    }
    scan.damaged = true;
    scan.intactRecordsAfter += count;
    if (alsoAfterDamage) deliver(bytes, probe, count, sink, ids, kinds);
    std::uint64_t frameFirst;
    std::memcpy(&frameFirst, bytes.data() + probe + 8, 8);
    expected = frameFirst + count;
    // Probing resumes after the frame just found, and `expected` follows its end, so the frames
    // after damage must still be in order.
    probe += qelFrameSize(count);
  }
  if (scan.damaged) {
    scan.damageOffset = bad;
    scan.nextPosition = expected;
  } else {
    // Nothing intact follows, so the rest is a cut-short write; for example, 100 bytes with the
    // bad frame at 84 give 16 torn bytes.
    scan.tornBytes = bytes.size() - bad;
  }
  return scan;
}

std::string qelEncodeCheckpoint(std::uint64_t consumed) {
  // The layout is the consumed position at 0, the magic at 8 and the checksum of the first 12
  // bytes at 12.
  std::string bytes(16, '\0');
  std::memcpy(bytes.data(), &consumed, 8);
  std::memcpy(bytes.data() + 8, &kCheckpointMagic, 4);
  const std::uint32_t crc = qelCrc32c(bytes.data(), 12);
  std::memcpy(bytes.data() + 12, &crc, 4);
  return bytes;
}

std::optional<std::uint64_t> qelDecodeCheckpoint(const std::string& bytes) {
  // A wrong size, magic or checksum gives nothing, and the callers treat that as a damaged
  // checkpoint.
  if (bytes.size() != 16 || load32(bytes.data() + 8) != kCheckpointMagic ||
      qelCrc32c(bytes.data(), 12) != load32(bytes.data() + 12)) {
    return std::nullopt;
  }
  return load64(bytes.data());
}

std::string qelSegmentName(std::uint64_t first) {
  char name[32];
  // Zero-padding to 20 digits, which fits any u64, makes the names sort by position; for example,
  // 1234 becomes "00000000000000001234.log".
  std::snprintf(name, sizeof name, "%020llu.log", static_cast<unsigned long long>(first));
  return name;
}

std::optional<std::uint64_t> qelSegmentFirst(const std::string& name) {
  // Only 20 digits followed by ".log" are accepted, so "lock" and "consumed" are not taken for
  // segments.
  if (name.size() != 24 || name.compare(20, 4, ".log") != 0) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return v;
}
