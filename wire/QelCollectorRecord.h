// SPDX-License-Identifier: GPL-2.0-or-later
// The collector's wire format, in one place for the indexer, the collector
// tool, the tests and the benchmarks. A record is 32 bytes of text read as
// "%15s %012d %1d %1d": a label of up to 15 non-blank characters, the
// document id as a decimal of at most 12 characters with an optional sign
// and leading zeros, the kind digit and the acknowledgement digit, separated
// by white space (carriage returns and line feeds count as blanks; a zero
// byte ends the text). The answer to a record that asks for it is "OK".
// The functions are pure; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t kRecordSize = 32;
// Where the fields stand in a record written at full width.
inline constexpr std::size_t kLabelWidth = 15;
inline constexpr std::size_t kIdOffset = 16;
inline constexpr std::size_t kIdWidth = 12;
inline constexpr std::size_t kKindOffset = 29;
inline constexpr std::size_t kAckOffset = 31;
// The format the C library reads a record with.
inline constexpr const char* kRecordFormat = "%15s %012d %1d %1d";
// The same with a 64-bit id, so that a check can see an id beyond 32 bits.
inline constexpr const char* kRecordFormatWide = "%15s %012lld %1d %1d";
// The kinds of document a record names, as the digit it carries; any other
// digit is taken but counted as neither.
inline constexpr int kKindNew = 3;
inline constexpr int kKindChanged = 4;

// The kind of a document as the indexer keeps it: in the buffer, and in the
// journal as these two-bit codes (so the values never change). The document
// store keeps what waits to be announced as the record's digit.
enum DocKind : std::uint8_t {
  newDocument = 0,
  changedDocument = 1,
  otherDocument = 2,  // a record of a kind the indexer does not know
};
// The kind of a record's digit, and the digit of a kind (0 for another kind).
constexpr DocKind qelDocKindOfDigit(int digit) {
  return digit == kKindNew ? newDocument : digit == kKindChanged ? changedDocument : otherDocument;
}
constexpr int qelDigitOfDocKind(DocKind kind) {
  return kind == newDocument ? kKindNew : kind == changedDocument ? kKindChanged : 0;
}
static_assert(qelDocKindOfDigit(kKindNew) == newDocument &&
              qelDocKindOfDigit(kKindChanged) == changedDocument &&
              qelDocKindOfDigit(0) == otherDocument && qelDigitOfDocKind(newDocument) == kKindNew &&
              qelDigitOfDocKind(changedDocument) == kKindChanged);
static_assert(otherDocument < 4, "the journal keeps a kind in two bits");
// The acknowledgement, two bytes without a line end.
inline constexpr const char* kReplyOk = "OK";
inline constexpr std::size_t kReplyOkSize = 2;

struct QelRecord {
  std::int32_t docId = 0;
  std::int32_t docKind = 0;     // 3 new, 4 changed
  std::int32_t ackRequest = 0;  // not 0: answer "OK"
};

// Parses one record exactly as the C library's sscanf reads it with
// kRecordFormat, without its cost: records in the common layout (label,
// blanks to byte 15, 12 digits, blank, digit, blank, digit) are read from
// their places, every other through qelScanRecord. False when a field is
// missing or not a number, or the id does not fit a signed 32-bit integer;
// `out` is then unspecified.
bool qelParseRecord(const unsigned char (&record)[kRecordSize], QelRecord& out);
// The general scanner alone, field by field as sscanf goes (for the tests
// and the benchmarks that hold the two against each other).
bool qelScanRecord(const unsigned char (&record)[kRecordSize], QelRecord& out);

// Writes the 32-byte record "<label:15> <id:12> <kind> <ack>" at `out`; the
// label is cut to 15 characters and the kind to its last digit.
void qelFormatRecord(char* out, std::int32_t docId, int kind, bool ack,
                     const char* label = "qelcollect");
std::string qelRecord(std::int32_t docId, int kind, bool ack, const char* label = "qelcollect");
