// SPDX-License-Identifier: GPL-2.0-or-later
// The record scanner reads exactly what sscanf with "%15s %012d %1d %1d"
// reads, refuses incomplete records and ids beyond 32 bits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "wire/QelCollectorRecord.h"

namespace {

struct Parsed {
  bool ok;
  QelRecord r;
};

Parsed parse(const std::string& text) {
  unsigned char rec[kRecordSize];
  std::memset(rec, ' ', sizeof rec);
  std::memcpy(rec, text.data(), std::min(text.size(), sizeof rec));
  Parsed p{};
  p.ok = qelParseRecord(rec, p.r);
  return p;
}

// What the C library reads: all four fields and an id of 32 bits, or nothing.
Parsed oracle(const unsigned char (&rec)[kRecordSize]) {
  char text[kRecordSize + 1];
  std::memcpy(text, rec, kRecordSize);
  text[kRecordSize] = 0;
  char label[100];
  long long id = 0;
  int kind = 0, ack = 0;
  Parsed p{};
  p.ok = std::sscanf(text, kRecordFormatWide, label, &id, &kind, &ack) == 4 && id >= INT32_MIN &&
         id <= INT32_MAX;
  if (p.ok) {
    int narrow = 0, k2 = 0, a2 = 0;
    // The format as the collector protocol writes it reads the same id.
    EXPECT_EQ(std::sscanf(text, kRecordFormat, label, &narrow, &k2, &a2), 4);
    EXPECT_EQ(narrow, id);
    p.r = QelRecord{static_cast<std::int32_t>(id), kind, ack};
  }
  return p;
}

}  // namespace

TEST(CollectorRecordTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t id, kind, ack;
  };
  const Case cases[] = {
      {"ABCDEFGHIJKLMNO 000000000042 3 1", true, 42, 3, 1},
      {"ABCDEFGHIJKLMNO 000000000042 4 0", true, 42, 4, 0},
      {"ABCDEFGHIJKLMNO\r000000000042\n3\r1", true, 42, 3, 1},
      {"\nlabel          -00000000007 3 0", true, -7, 3, 0},
      {"x +2147483647 7 9", true, 2147483647, 7, 9},
      {"x -2147483648 3 0", true, INT32_MIN, 3, 0},
      {"x 2147483648 3 0", false, 0, 0, 0},  // beyond 32 bits
      {"x 999999999999 3 0", false, 0, 0, 0},
      {"x 42 3", false, 0, 0, 0},  // acknowledgement missing
      {"x 42", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"x abc 3 1", false, 0, 0, 0},                // id not a number
      {"x 42 a 1", false, 0, 0, 0},                 // kind not a digit
      {"x 42 3 -", false, 0, 0, 0},                 // acknowledgement not a digit
      {"x 42 +3 1", false, 0, 0, 0},                // a sign fills the kind's one place
      {"123456789012345678 3 1", true, 678, 3, 1},  // a long label runs into the id
      {"x 0000000000001234 1", true, 0, 1, 2},      // the id stops at 12 places
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = parse(c.text);
    EXPECT_EQ(p.ok, c.ok);
    if (c.ok && p.ok) {
      EXPECT_EQ(p.r.docId, c.id);
      EXPECT_EQ(p.r.docKind, c.kind);
      EXPECT_EQ(p.r.ackRequest, c.ack);
    }
  }
}

TEST(CollectorRecordTest, ZeroByteEndsTheText) {
  unsigned char rec[kRecordSize];
  std::memcpy(rec, "x 42 3 1                        ", kRecordSize);
  rec[5] = 0;  // "x 42 " then the end
  QelRecord r;
  EXPECT_FALSE(qelParseRecord(rec, r));
}

TEST(CollectorRecordTest, AgreesWithTheCLibraryOnGeneratedRecords) {
  std::mt19937 rng(20261211);
  const std::string alphabet = "0123456789 +-\r\n\t\vxQ\x01\x80\xff";
  auto pick = [&](const std::string& from) { return from[rng() % from.size()]; };
  int valid = 0;
  for (int n = 0; n < 200000; ++n) {
    unsigned char rec[kRecordSize];
    if (n % 2 == 0) {
      // Noise over a small alphabet of the characters that matter.
      for (auto& c : rec) c = static_cast<unsigned char>(pick(alphabet));
    } else {
      // A well-formed record with a few bytes changed.
      char text[40];
      qelFormatRecord(text, static_cast<std::int32_t>(rng()), static_cast<int>(rng() % 10),
                      rng() % 2 == 0, "collector");
      std::memcpy(rec, text, kRecordSize);
      for (unsigned k = rng() % 4; k > 0; --k) {
        rec[rng() % kRecordSize] = static_cast<unsigned char>(n % 3 ? pick(alphabet) : rng() % 256);
      }
    }
    Parsed expected = oracle(rec);
    QelRecord got;
    bool ok = qelParseRecord(rec, got);
    ASSERT_EQ(ok, expected.ok) << "record \"" << std::string(rec, rec + kRecordSize) << "\"";
    if (ok) {
      ++valid;
      ASSERT_EQ(got.docId, expected.r.docId);
      ASSERT_EQ(got.docKind, expected.r.docKind);
      ASSERT_EQ(got.ackRequest, expected.r.ackRequest);
    }
  }
  EXPECT_GT(valid, 20000);  // both kinds of record were well covered
}

TEST(CollectorRecordTest, WrittenRecordsReadBackAtFullWidth) {
  for (std::int32_t id : {0, 42, -7, INT32_MAX, INT32_MIN}) {
    for (int kind : {kKindNew, kKindChanged, 9}) {
      for (bool ack : {false, true}) {
        std::string r = qelRecord(id, kind, ack, "a-label-longer-than-fifteen");
        ASSERT_EQ(r.size(), kRecordSize);
        EXPECT_EQ(r.substr(0, kLabelWidth + 1), "a-label-longer- ");
        EXPECT_EQ(r[kAckOffset], ack ? '1' : '0');
        Parsed p = parse(r);
        ASSERT_TRUE(p.ok) << r;
        EXPECT_EQ(p.r.docId, id);
        EXPECT_EQ(p.r.docKind, kind);
        EXPECT_EQ(p.r.ackRequest, ack ? 1 : 0);
      }
    }
  }
}

// The fast path's boundaries: every byte of well-formed records of every
// label length, set in turn to each byte that borders on a field (blanks of
// every kind, a zero, signs, digits and their neighbours, bytes above 127),
// and pairs of them near the field edges: the parser, the general scanner
// and the C library read the same.
TEST(CollectorRecordTest, FastPathAgreesWithTheCLibraryAtItsBoundaries) {
  const unsigned char interesting[] = {0,   ' ', '\t', '\n', '\v', '\f', '\r', '+',  '-',  '0',
                                       '9', '/', ':',  'a',  'Q',  0x7f, 0x80, 0xa0, 0xff, 0x1f};
  std::vector<std::string> bases;
  for (std::size_t length = 1; length <= kLabelWidth; ++length) {
    bases.push_back(qelRecord(static_cast<std::int32_t>(length * 123456789 % 2147483647), kKindNew,
                              length % 2 == 0, std::string(length, 'L').c_str()));
  }
  bases.push_back(qelRecord(2147483647, kKindChanged, true, "edge"));
  std::string big = qelRecord(0, kKindNew, true, "big");
  std::memcpy(big.data() + kIdOffset, "999999999999", kIdWidth);  // beyond 32 bits
  bases.push_back(big);
  long checked = 0;
  auto agree = [&](const unsigned char(&rec)[kRecordSize]) {
    Parsed expected = oracle(rec);
    QelRecord fast, general;
    const bool fastOk = qelParseRecord(rec, fast);
    const bool generalOk = qelScanRecord(rec, general);
    const std::string shown(rec, rec + kRecordSize);
    ASSERT_EQ(fastOk, expected.ok) << "record \"" << shown << "\"";
    ASSERT_EQ(generalOk, expected.ok) << "record \"" << shown << "\"";
    if (fastOk) {
      ASSERT_EQ(fast.docId, expected.r.docId) << shown;
      ASSERT_EQ(fast.docKind, expected.r.docKind) << shown;
      ASSERT_EQ(fast.ackRequest, expected.r.ackRequest) << shown;
    }
    ++checked;
  };
  for (const std::string& base : bases) {
    unsigned char rec[kRecordSize];
    for (std::size_t at = 0; at < kRecordSize; ++at) {
      for (unsigned char b : interesting) {
        std::memcpy(rec, base.data(), kRecordSize);
        rec[at] = b;
        agree(rec);
        if (HasFatalFailure()) return;
        // And with a second change at the edges of the fields.
        for (std::size_t other :
             {std::size_t{0}, kLabelWidth - 1, kLabelWidth, kIdOffset, kIdOffset + kIdWidth - 1,
              kIdOffset + kIdWidth, kKindOffset, kKindOffset + 1, kAckOffset}) {
          if (other == at) continue;
          for (unsigned char c :
               {static_cast<unsigned char>(' '), static_cast<unsigned char>('-'),
                static_cast<unsigned char>('7'), static_cast<unsigned char>('\n')}) {
            std::memcpy(rec, base.data(), kRecordSize);
            rec[at] = b;
            rec[other] = c;
            agree(rec);
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 300000);
}
