// The collector record: its scanner and its writer.
#include "intake/QelCollectorRecord.h"

#include <cstring>

namespace {

// The six characters the C locale counts as white space, tested directly so the scan does not
// follow the current locale.
inline bool isBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A decimal of at most `width` characters after blanks, with an optional sign.
inline bool readNumber(const unsigned char* p, std::size_t end, std::size_t& i, int width,
                       std::int64_t& value) {
  while (i < end && isBlank(p[i])) ++i;
  // Only blanks were left before the text's end, so there is no number.
  if (i >= end) return false;
  bool negative = false;
  // A sign uses up one character of the width, so with width 1 a sign leaves no room for a digit
  // and the field fails. That is why kind and ack can only ever parse as 0 to 9.
  if (p[i] == '+' || p[i] == '-') {
    negative = p[i] == '-';
    ++i;
    --width;
  }
  int digits = 0;
  std::int64_t v = 0;
  // Digits stop at the width, and the rest is left for the next field. With width 2, the text
  // "123" reads 12, and the 3 starts the next field.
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

bool qelParseRecord(const unsigned char (&record)[kRecordSize], QelRecord& out) {
  const unsigned char* p = record;
  std::size_t end = 0;
  while (end < kRecordSize && p[end] != 0) ++end;  // the text ends at a zero byte
  std::size_t i = 0;
  // "%15s": blanks, then 1 to 15 non-blank characters.
  while (i < end && isBlank(p[i])) ++i;
  if (i >= end) return false;
  // The label is skipped, not kept. A label longer than kLabelWidth leaves its tail for the id, so
  // the record fails unless that tail begins with digits.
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

void qelFormatRecord(char* out, std::int32_t docId, int kind, bool ack, const char* label) {
  std::size_t n = std::strlen(label);
  if (n > kLabelWidth) n = kLabelWidth;
  std::memset(out, ' ', kRecordSize);
  std::memcpy(out, label, n);
  char* id = out + kIdOffset;
  std::int64_t v = docId;
  std::size_t width = kIdWidth;
  // The minus sign takes the first place of the id field. The digits fill the rest right-aligned
  // and padded with '0', so the scanner reads them back as a number.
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
  // The record is written at its full size, space-padded, with no zero byte of its own.
  std::string r(kRecordSize, ' ');
  qelFormatRecord(r.data(), docId, kind, ack, label);
  return r;
}
