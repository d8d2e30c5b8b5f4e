// SPDX-License-Identifier: GPL-2.0-or-later
// The collector record: its scanner and its writer.
#include "wire/QelCollectorRecord.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline bool isBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A decimal of at most `width` characters after blanks, with an optional sign.
inline bool readNumber(const unsigned char* p, std::size_t end, std::size_t& i, int width,
                       std::int64_t& value) {
  while (i < end && isBlank(p[i])) ++i;
  if (i >= end) return false;
  bool negative = false;
  if (p[i] == '+' || p[i] == '-') {
    negative = p[i] == '-';
    ++i;
    --width;
  }
  int digits = 0;
  std::int64_t v = 0;
  while (width > 0 && i < end && isDigit(p[i])) {
    v = v * 10 + (p[i] - '0');
    ++i;
    --width;
    ++digits;
  }
  if (digits == 0) return false;
  value = negative ? -v : v;
  return true;
}

}  // namespace

bool qelScanRecord(const unsigned char (&record)[kRecordSize], QelRecord& out) {
  const unsigned char* p = record;
  std::size_t end = 0;
  while (end < kRecordSize && p[end] != 0) ++end;  // the text ends at a zero byte
  std::size_t i = 0;
  // "%15s": blanks, then 1 to 15 non-blank characters.
  while (i < end && isBlank(p[i])) ++i;
  if (i >= end) return false;
  for (std::size_t w = 0; w < kLabelWidth && i < end && !isBlank(p[i]); ++w) ++i;
  // The blanks between fields are skipped by readNumber.
  std::int64_t id, kind, ack;
  if (!readNumber(p, end, i, static_cast<int>(kIdWidth), id)) return false;
  if (!readNumber(p, end, i, 1, kind)) return false;
  if (!readNumber(p, end, i, 1, ack)) return false;
  if (id < INT32_MIN || id > INT32_MAX) return false;
  out.docId = static_cast<std::int32_t>(id);
  out.docKind = static_cast<std::int32_t>(kind);
  out.ackRequest = static_cast<std::int32_t>(ack);
  return true;
}

#if defined(__SSE2__)
namespace {

// Bit i set where byte i of `v` is C white space (blank, \t, \n, \v, \f, \r).
inline unsigned whiteSpaceMask(__m128i v) {
  const __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
  const __m128i control = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('\t' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('\r' + 1)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(space, control)));
}
// Bit i set where byte i of `v` is a decimal digit (bytes above 127 are
// negative here, so never digits).
inline unsigned digitMask(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
      _mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)))));
}

}  // namespace
#endif

bool qelParseRecord(const unsigned char (&record)[kRecordSize], QelRecord& out) {
#if defined(__SSE2__)
  // The common layout: a label from the first byte, blanks to byte 15, twelve
  // digits, a blank, a digit, a blank, a digit. sscanf reads such a record
  // field by field exactly as it stands, so the fields are taken from their
  // places; anything else goes to the general scanner.
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(record));
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + 16));
  const unsigned blanks = whiteSpaceMask(head);
  const unsigned zeros =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, _mm_setzero_si128())));
  const unsigned label = ~(blanks | zeros) & 0xFFFFu;  // bytes a label may hold
  const unsigned labelEnd = static_cast<unsigned>(__builtin_ctz(~label | 0x10000u));
  const unsigned fromLabelEnd = (0xFFFFu << labelEnd) & 0xFFFFu;
  if ((label & 1u) && labelEnd < 16 && (blanks & fromLabelEnd) == fromLabelEnd &&
      (digitMask(tail) & 0xAFFFu) == 0xAFFFu && (whiteSpaceMask(tail) & 0x5000u) == 0x5000u) {
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < kIdWidth; ++i) id = id * 10 + (record[kIdOffset + i] - '0');
    if (id > static_cast<std::uint64_t>(INT32_MAX)) return false;
    out.docId = static_cast<std::int32_t>(id);
    out.docKind = record[kKindOffset] - '0';
    out.ackRequest = record[kAckOffset] - '0';
    return true;
  }
#endif
  return qelScanRecord(record, out);
}

void qelFormatRecord(char* out, std::int32_t docId, int kind, bool ack, const char* label) {
  std::size_t n = std::strlen(label);
  if (n > kLabelWidth) n = kLabelWidth;
  std::memset(out, ' ', kRecordSize);
  std::memcpy(out, label, n);
  char* id = out + kIdOffset;
  std::int64_t v = docId;
  std::size_t width = kIdWidth;
  if (v < 0) {
    *id++ = '-';
    --width;
    v = -v;
  }
  for (std::size_t i = width; i-- > 0;) {
    id[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out[kKindOffset] = static_cast<char>('0' + kind % 10);
  out[kAckOffset] = ack ? '1' : '0';
}

std::string qelRecord(std::int32_t docId, int kind, bool ack, const char* label) {
  std::string r(kRecordSize, ' ');
  qelFormatRecord(r.data(), docId, kind, ack, label);
  return r;
}
