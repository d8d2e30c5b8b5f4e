// SPDX-License-Identifier: GPL-2.0-or-later
// The journal: its frames as a table of damages, replay after restarts, the
// consumed position, the folder lock, and the failures of the disk through
// the file layer's seam.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <numeric>

#include "common/QelIndexerGlobals.h"
#include "journal/QelJournal.h"
#include "journal/QelJournalErrors.h"
#include "journal/QelJournalFormat.h"
#include "journal/QelJournalRepair.h"
#include "kernel/os/QelFile.h"
#include "tests/TestSupport.h"

namespace {

struct Records {
  std::vector<std::int32_t> ids;
  std::vector<std::uint8_t> kinds;
  bool operator==(const Records&) const = default;
  friend void PrintTo(const Records& r, std::ostream* os) {
    for (std::size_t i = 0; i < r.ids.size(); ++i) *os << r.ids[i] << "/" << int(r.kinds[i]) << " ";
  }
};

Records records(std::int32_t first, std::size_t count) {
  Records r;
  for (std::size_t i = 0; i < count; ++i) {
    r.ids.push_back(first + static_cast<std::int32_t>(i));
    r.kinds.push_back(static_cast<std::uint8_t>(i % 3));
  }
  return r;
}

Records joined(std::initializer_list<Records> parts) {
  Records all;
  for (const Records& p : parts) {
    all.ids.insert(all.ids.end(), p.ids.begin(), p.ids.end());
    all.kinds.insert(all.kinds.end(), p.kinds.begin(), p.kinds.end());
  }
  return all;
}

// Frames of the parts, one after the other, from position `first`.
std::string frames(std::uint64_t first, std::initializer_list<Records> parts) {
  std::string out;
  for (const Records& p : parts) {
    qelEncodeFrames(out, first, p.ids.data(), p.kinds.data(), p.ids.size());
    first += p.ids.size();
  }
  return out;
}

struct Scanned {
  QelSegmentScan scan;
  Records got;
};

Scanned scan(const std::string& bytes, std::uint64_t first = 0) {
  Scanned s;
  s.scan = qelScanSegment(
      bytes, first,
      [&](std::uint64_t, const std::int32_t* ids, const std::uint8_t* kinds, std::size_t n) {
        s.got.ids.insert(s.got.ids.end(), ids, ids + n);
        s.got.kinds.insert(s.got.kinds.end(), kinds, kinds + n);
      });
  return s;
}

}  // namespace

TEST(JournalFormatTest, FramesReadBackWithTheirKinds) {
  const Records a = records(-3, 1), b = records(100, 7), c = records(INT32_MAX - 4, 5);
  const std::string bytes = frames(40, {a, b, c});
  EXPECT_EQ(bytes.size(), qelFrameSize(1) + qelFrameSize(7) + qelFrameSize(5));
  Scanned s = scan(bytes, 40);
  EXPECT_EQ(s.got, joined({a, b, c}));
  EXPECT_EQ(s.scan.intactBytes, bytes.size());
  EXPECT_EQ(s.scan.nextPosition, 53u);
  EXPECT_FALSE(s.scan.damaged);
  EXPECT_EQ(s.scan.tornBytes, 0u);
  // Frames are read only at their own position.
  EXPECT_EQ(scan(bytes, 41).got.ids.size(), 0u);
  EXPECT_EQ(scan("").scan.intactBytes, 0u);  // an empty segment is intact
}

TEST(JournalFormatTest, ATailCutAnywhereIsTornAndADamageInTheMiddleIsNot) {
  const Records a = records(1, 3), b = records(4, 9), c = records(13, 2);
  const std::string bytes = frames(0, {a, b, c});
  const std::size_t endA = qelFrameSize(3), endB = endA + qelFrameSize(9);
  // Torn tails of every length: every record of the whole frames is read.
  for (std::size_t cut = endB + 1; cut < bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Scanned s = scan(bytes.substr(0, cut));
    EXPECT_EQ(s.got, joined({a, b}));
    EXPECT_FALSE(s.scan.damaged);
    EXPECT_EQ(s.scan.tornBytes, cut - endB);
    EXPECT_EQ(s.scan.intactBytes, endB);
  }
  // A tail of zeros (a file the system grew but never wrote) is torn too.
  Scanned zeros = scan(bytes + std::string(100, '\0'));
  EXPECT_EQ(zeros.scan.tornBytes, 100u);
  EXPECT_FALSE(zeros.scan.damaged);
  // One flipped bit anywhere in the first frame: damaged there, with the
  // records of the two intact frames after it counted.
  for (std::size_t at = 0; at < endA; ++at) {
    SCOPED_TRACE("bit flipped at " + std::to_string(at));
    std::string bad = bytes;
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    Scanned s = scan(bad);
    EXPECT_TRUE(s.got.ids.empty());
    EXPECT_TRUE(s.scan.damaged);
    EXPECT_EQ(s.scan.damageOffset, 0u);
    EXPECT_EQ(s.scan.intactRecordsAfter, 11u);
  }
  // A bad checksum in the middle frame.
  std::string bad = bytes;
  bad[endA] = static_cast<char>(bad[endA] ^ 1);
  Scanned s = scan(bad);
  EXPECT_EQ(s.got, a);
  EXPECT_TRUE(s.scan.damaged);
  EXPECT_EQ(s.scan.damageOffset, endA);
  EXPECT_EQ(s.scan.intactRecordsAfter, 2u);
}

TEST(JournalFormatTest, CheckpointAndSegmentNames) {
  EXPECT_EQ(qelDecodeCheckpoint(qelEncodeCheckpoint(123456789012ull)), 123456789012ull);
  std::string cp = qelEncodeCheckpoint(5);
  for (std::size_t at = 0; at < cp.size(); ++at) {
    std::string bad = cp;
    bad[at] = static_cast<char>(bad[at] ^ 4);
    EXPECT_FALSE(qelDecodeCheckpoint(bad).has_value()) << at;
  }
  EXPECT_FALSE(qelDecodeCheckpoint(cp.substr(0, 15)).has_value());
  EXPECT_EQ(qelSegmentName(42), "00000000000000000042.log");
  EXPECT_EQ(qelSegmentFirst("00000000000000000042.log"), 42u);
  EXPECT_FALSE(qelSegmentFirst("consumed").has_value());
  EXPECT_FALSE(qelSegmentFirst("0000000000000000004x.log").has_value());
}

namespace {

class JournalTest : public ::testing::Test {
 protected:
  void TearDown() override { clearFileFaultsForTesting(); }
  std::string folder() const { return home.path() + "/journal/qelwebs"; }
  std::unique_ptr<QelJournal> open(QelJournalMode mode = QelJournalMode::fsync) {
    return std::make_unique<QelJournal>(folder(), mode);
  }
  // Opens, replays and returns what was taken up.
  Records reopen(std::unique_ptr<QelJournal>& journal, QelJournal::TakenUp* taken = nullptr) {
    journal.reset();
    journal = open();
    Records got;
    QelJournal::TakenUp t =
        journal->replay([&](const std::int32_t* ids, const std::uint8_t* kinds, std::size_t n) {
          got.ids.insert(got.ids.end(), ids, ids + n);
          got.kinds.insert(got.kinds.end(), kinds, kinds + n);
        });
    if (taken) *taken = t;
    return got;
  }
  std::uint64_t append(QelJournal& j, const Records& r) {
    return j.append(r.ids.data(), r.kinds.data(), r.ids.size());
  }
  std::vector<std::string> segments() {
    std::vector<std::string> out;
    for (const std::string& n : qelListFolder(folder())) {
      if (qelSegmentFirst(n)) out.push_back(n);
    }
    return out;
  }

  qeltest::TempHome home;
  QelIndexerGlobals globals;  // for the journal's console lines
};

}  // namespace

TEST_F(JournalTest, ReplayGivesWhatWasNotConsumedInOrder) {
  std::unique_ptr<QelJournal> j;
  EXPECT_TRUE(reopen(j).ids.empty());
  const Records a = records(10, 5), b = records(20, 3), c = records(30, 4);
  append(*j, a);
  const std::uint64_t end = append(*j, b);
  EXPECT_EQ(end, 8u);
  EXPECT_TRUE(j->waitAcknowledgeable(end, std::chrono::seconds(10)));
  j->consumed(2);  // the index took the two oldest
  EXPECT_EQ(j->waiting(), 6u);
  Records rest = a;
  rest.ids.erase(rest.ids.begin(), rest.ids.begin() + 2);
  rest.kinds.erase(rest.kinds.begin(), rest.kinds.begin() + 2);
  EXPECT_EQ(reopen(j), joined({rest, b}));

  // After a restart the positions go on where they were.
  EXPECT_EQ(append(*j, c), 12u);
  j->close();
  Records all = reopen(j);
  EXPECT_EQ(all.ids.size(), 10u);
  EXPECT_EQ(std::vector<std::int32_t>(all.ids.end() - 4, all.ids.end()), c.ids);
  j->consumed(10);
  EXPECT_TRUE(reopen(j).ids.empty());
}

// In write mode an OK goes out once the write returned, and the journal is
// synced once a second by a round of its own; records after that round go
// on at the right position.
TEST_F(JournalTest, WriteModeAcknowledgesWrittenRecordsAndSyncsOnItsOwn) {
  std::unique_ptr<QelJournal> j = open(QelJournalMode::write);
  j->replay([](const std::int32_t*, const std::uint8_t*, std::size_t) {});
  countFileCallsForTesting(true);
  const Records a = records(1, 3), b = records(10, 4);
  EXPECT_TRUE(j->waitAcknowledgeable(append(*j, a), std::chrono::seconds(10)));
  const long syncsSoFar = fileCallsForTesting(QelFileCall::sync);  // the new segment's folder
  EXPECT_TRUE(
      qeltest::waitUntil([&] { return fileCallsForTesting(QelFileCall::sync) > syncsSoFar; }, 10));
  EXPECT_TRUE(j->waitAcknowledgeable(append(*j, b), std::chrono::seconds(10)));
  countFileCallsForTesting(false);
  EXPECT_EQ(j->acknowledgeable(), 7u);
  EXPECT_EQ(reopen(j), joined({a, b}));
}

// Group commit never syncs with nothing to cover: one sync for each
// append waited for (and one of the folder for the new segment), none while
// nothing waits.
TEST_F(JournalTest, SyncsOnlyWhenRecordsWait) {
  std::unique_ptr<QelJournal> j;
  reopen(j);
  countFileCallsForTesting(true);
  for (std::int32_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(j->waitAcknowledgeable(append(*j, records(i, 1)), std::chrono::seconds(10)));
  }
  EXPECT_EQ(fileCallsForTesting(QelFileCall::sync), 21);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fileCallsForTesting(QelFileCall::sync), 21);
  countFileCallsForTesting(false);
}

TEST_F(JournalTest, SegmentsBelowTheConsumedPositionAreRemoved) {
  std::unique_ptr<QelJournal> j;
  reopen(j);
  // A first segment of more than the small size, all consumed, then more
  // records: they go to a new segment and the old one goes.
  const Records big = records(0, 300000);
  j->waitAcknowledgeable(append(*j, big), std::chrono::seconds(10));
  j->consumed(big.ids.size());
  ASSERT_EQ(segments().size(), 1u);
  const Records more = records(500000, 10);
  j->waitAcknowledgeable(append(*j, more), std::chrono::seconds(10));
  EXPECT_EQ(segments(),
            std::vector<std::string>({"00000000000000000000.log", "00000000000000300000.log"}));
  j->consumed(5);
  EXPECT_EQ(segments(), std::vector<std::string>({"00000000000000300000.log"}));
  EXPECT_LT(j->bytesOnDisk(), 1000u);
  EXPECT_EQ(reopen(j).ids, std::vector<std::int32_t>(more.ids.begin() + 5, more.ids.end()));
}

TEST_F(JournalTest, ReplayCrossesSegmentsCutsATornTailAndRefusesDamage) {
  qelMakeFolders(folder());
  const Records a = records(1, 4), b = records(5, 4), c = records(9, 4);
  auto write = [&](const std::string& name, const std::string& bytes) {
    qelWriteFileDurably(folder() + "/" + name, bytes);
  };
  write(qelSegmentName(0), frames(0, {a}));
  write(qelSegmentName(4), frames(4, {b, c}));
  write(kCheckpointName, qelEncodeCheckpoint(2));
  std::unique_ptr<QelJournal> j;
  EXPECT_EQ(reopen(j).ids, (std::vector<std::int32_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  // A write cut short at the end of the last segment: cut, and said.
  j.reset();
  {
    std::ofstream f(folder() + "/" + qelSegmentName(4), std::ios::app | std::ios::binary);
    f << frames(12, {records(13, 9)}).substr(0, 25);
  }
  QelJournal::TakenUp taken;
  EXPECT_EQ(reopen(j, &taken).ids.size(), 10u);
  EXPECT_EQ(taken.tornBytes, 25u);
  EXPECT_EQ(taken.tornSegment, folder() + "/" + qelSegmentName(4));
  j->waitAcknowledgeable(append(*j, records(100, 1)), std::chrono::seconds(10));
  EXPECT_EQ(reopen(j).ids.back(), 100);  // written where the torn frame was

  // A damaged frame in the middle: the journal refuses, and says where and
  // what follows.
  j.reset();
  std::string first = frames(0, {a});
  first[20] = static_cast<char>(first[20] ^ 1);
  write(qelSegmentName(0), first + frames(4, {}));
  write(kCheckpointName, qelEncodeCheckpoint(0));
  try {
    reopen(j);
    ADD_FAILURE() << "damage taken as intact";
  } catch (const QelExcJournalDamaged& e) {
    EXPECT_EQ(e.errorId(), 2010u);
    const std::string text = e.text();
    EXPECT_NE(text.find(folder() + "/" + qelSegmentName(0) + " is damaged at offset 0"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("9 intact records follow it"), std::string::npos) << text;
    EXPECT_NE(text.find("qelidx journal-repair qelwebs"), std::string::npos) << text;
  }
}

TEST_F(JournalTest, ADamagedCheckpointHandsEverythingOnAgain) {
  std::unique_ptr<QelJournal> j;
  reopen(j);
  j->waitAcknowledgeable(append(*j, records(1, 6)), std::chrono::seconds(10));
  j->consumed(4);
  j.reset();
  qelWriteFileDurably(folder() + "/" + kCheckpointName, "not a checkpoint");
  QelJournal::TakenUp taken;
  EXPECT_EQ(reopen(j, &taken).ids.size(), 6u);
  EXPECT_TRUE(taken.checkpointDamaged);
}

TEST_F(JournalTest, OneIndexerAtATimeAndAFolderThatCannotBeMade) {
  std::unique_ptr<QelJournal> j = open();
  try {
    QelJournal second(folder(), QelJournalMode::fsync);
    ADD_FAILURE() << "two journals on one folder";
  } catch (const QelExcJournalInUse& e) {
    EXPECT_EQ(e.errorId(), 2011u);
    EXPECT_NE(std::string(e.text()).find("is used by another indexer (process "), std::string::npos)
        << e.text();
  }
  home.writeFile("plain", "a file, not a folder");
  try {
    QelJournal bad(home.path() + "/plain/qelwebs", QelJournalMode::fsync);
    ADD_FAILURE();
  } catch (const QelExcJournalUnusable& e) {
    EXPECT_EQ(e.errorId(), 2012u);
    EXPECT_NE(std::string(e.text()).find("mkdir"), std::string::npos) << e.text();
  }
}

// A write that fails for a full disk or an I/O error: nothing is
// acknowledged while it lasts, the writer says so and tries again, and
// once a write (and its sync) succeeds everything is written. What part of
// a failed write landed is cut away, so no record is there twice.
TEST_F(JournalTest, FailedWritesHoldTheOksBackUntilOneSucceeds) {
  struct Case {
    int error;
    bool shortWrite;
    const char* words;
  };
  const Case cases[] = {{ENOSPC, false, "pwrite: No space left on device"},
                        {ENOSPC, true, "pwrite: No space left on device"},
                        {EIO, false, "pwrite: Input/output error"},
                        {EIO, true, "pwrite: Input/output error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.words) + (c.shortWrite ? ", short write" : ""));
    std::unique_ptr<QelJournal> j;
    const Records before = reopen(j);
    const Records r = records(static_cast<std::int32_t>(before.ids.size()), 50);
    qeltest::StdoutCapture out;
    addFileFaultForTesting({QelFileCall::write, 1, c.error, c.shortWrite, true, "/journal/"});
    const std::uint64_t end = append(*j, r);
    EXPECT_FALSE(j->waitAcknowledgeable(end, std::chrono::milliseconds(1500)));
    append(*j, records(1000, 2));  // more comes while it fails
    clearFileFaultsForTesting();
    EXPECT_TRUE(j->waitAcknowledgeable(end + 2, std::chrono::seconds(10)));
    j->close();
    auto lines = out.lines();
    ASSERT_GE(lines.size(), 2u) << out.text();
    EXPECT_NE(lines.front().find(std::string("cannot be written: ") + c.words), std::string::npos)
        << lines.front();
    EXPECT_NE(lines.back().find("is written again"), std::string::npos) << lines.back();
    Records all = reopen(j);
    EXPECT_EQ(all.ids.size(), before.ids.size() + 52);
    j.reset();
  }
}

// A failed fdatasync may have lost what it covered, whatever its error: the
// process ends with its own status, and none of it was ever acknowledged.
// So too for the sync of a full segment before the next one begins.
TEST_F(JournalTest, FailedSyncEndsTheRunWithoutAcknowledging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int error;
    bool newSegment;  // the sync of the segment before a new one
    const char* words;
  };
  const Case cases[] = {
      {"a round's sync, I/O error", EIO, false, "Input/output error"},
      {"a round's sync, full disk", ENOSPC, false, "No space left on device"},
      {"the sync before a new segment", ENOSPC, true, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          std::fflush(stdout);
          dup2(2, 1);
          std::unique_ptr<QelJournal> j;
          reopen(j);
          if (c.newSegment) {
            // More than a small segment, all consumed: the next round
            // begins a new segment.
            const Records many = records(1, 300000);
            if (!j->waitAcknowledgeable(append(*j, many), std::chrono::seconds(20))) std::abort();
            j->consumed(many.ids.size());
          }
          addFileFaultForTesting({QelFileCall::sync, 1, c.error, false, true, ".log"});
          const std::uint64_t end = append(*j, records(1, 3));
          for (int i = 0; i < 100; ++i) {
            if (j->acknowledgeable() >= end) std::abort();  // acknowledged what is not durable
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        },
        ::testing::ExitedWithCode(2013 & 0xFF),
        std::string("^Indexer error 2013: syncing the journal .*/journal/qelwebs failed: "
                    "fdatasync: ") +
            c.words);
  }
}

TEST_F(JournalTest, RepairKeepsEveryIntactRecordAndTheOldJournalBesideIt) {
  qelMakeFolders(folder());
  const Records a = records(1, 4), b = records(5, 3), c = records(8, 2), d = records(10, 5);
  std::string first = frames(0, {a, b, c});
  first[qelFrameSize(4) + 20] ^= 1;  // b is damaged
  qelWriteFileDurably(folder() + "/" + qelSegmentName(0), first);
  qelWriteFileDurably(folder() + "/" + qelSegmentName(9), frames(9, {d}));
  qelWriteFileDurably(folder() + "/" + kCheckpointName, qelEncodeCheckpoint(1));
  std::unique_ptr<QelJournal> j;
  EXPECT_THROW(reopen(j), QelExcJournalDamaged);
  EXPECT_THROW(qelRepairJournal(folder()), QelExcJournalInUse);  // j holds it
  j.reset();
  EXPECT_FALSE(qelInspectJournal(folder()).intact());

  QelJournalRepairResult r = qelRepairJournal(folder());
  EXPECT_EQ(r.kept, 3u + 2u + 5u);  // a after the consumed one, c and d
  EXPECT_EQ(r.droppedBytes, qelFrameSize(3));
  EXPECT_TRUE(qelFileExists(folder() + ".damaged/" + qelSegmentName(0)));
  EXPECT_TRUE(qelInspectJournal(folder()).intact());
  Records expected = joined({a, c, d});
  expected.ids.erase(expected.ids.begin());
  expected.kinds.erase(expected.kinds.begin());
  EXPECT_EQ(reopen(j), expected);

  // A repair that stopped between its two renames is finished by the next
  // start.
  j.reset();
  qelRenameFile(folder(), folder() + ".repair");
  EXPECT_EQ(reopen(j), expected);
}
