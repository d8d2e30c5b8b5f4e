// SPDX-License-Identifier: GPL-2.0-or-later
// The file layer: durable replacement, advisory locks, and the fault seam
// that the engine and journal tests use.
#include <gtest/gtest.h>

#include <cerrno>

#include "kernel/os/QelFile.h"
#include "tests/TestSupport.h"

namespace {

// Each test gets its own temporary home, and the paths it builds live under it.
class FileLayerTest : public ::testing::Test {
 protected:
  // Clearing faults here keeps a fault that a test leaves armed, for instance after a failed
  // expectation, from hitting the next test's file calls.
  void TearDown() override { clearFileFaultsForTesting(); }
  std::string path(const std::string& name) const { return home.path() + "/" + name; }
  qeltest::TempHome home;
};

}  // namespace

// Each of the five calls fails in turn. Every time, the write must throw ENOSPC with its message,
// leave "old" readable and leave no "f.tmp" behind.
TEST_F(FileLayerTest, FailedDurableWriteKeepsTheOldContentAndNoTemporaryFile) {
  qelWriteFileDurably(path("f"), "old");
  struct Case {
    QelFileCall call;
    bool shortWrite;
  };
  for (const Case& c : {Case{QelFileCall::write, false}, Case{QelFileCall::write, true},
                        Case{QelFileCall::sync, false}, Case{QelFileCall::rename, false},
                        Case{QelFileCall::open, false}}) {
    SCOPED_TRACE(static_cast<int>(c.call));
    // nth = 1 hits the first matching call once, and the last field narrows which paths match.
    addFileFaultForTesting({c.call, 1, ENOSPC, c.shortWrite, false, "/f"});
    try {
      qelWriteFileDurably(path("f"), "new content");
      ADD_FAILURE() << "no failure";
    } catch (const QelExcFileError& e) {
      EXPECT_EQ(e.error(), ENOSPC);
      EXPECT_NE(std::string(e.text()).find("No space left on device"), std::string::npos)
          << e.text();
    }
    // The fault is cleared before the checks, so the reads below cannot meet a fault the write
    // left unspent.
    clearFileFaultsForTesting();
    EXPECT_EQ(QelFile(path("f"), QelFile::readOnly).readAll(), "old");
    EXPECT_FALSE(qelFileExists(path("f.tmp")));
  }
  qelWriteFileDurably(path("f"), "new");
  EXPECT_EQ(QelFile(path("f"), QelFile::readOnly).readAll(), "new");
}

// nth counts only calls of the same kind on a matching path. The write of "a" is the first and the
// write to "other" does not count, so "b" is the second and fails. "c" then lands at offset 1,
// giving "ac".
TEST_F(FileLayerTest, FaultsHitTheNthMatchingCallOnceOrForGood) {
  QelFile f(path("log"), QelFile::create);
  addFileFaultForTesting({QelFileCall::write, 2, EIO, false, false, "log"});
  f.writeAt("a", 1, 0);
  QelFile(path("other"), QelFile::create).writeAt("x", 1, 0);  // another path does not count
  EXPECT_THROW(f.writeAt("b", 1, 1), QelExcFileError);
  f.writeAt("c", 1, 1);  // a one-time fault is spent
  // The fifth field set to true makes the fault stay, so every sync fails until it is cleared.
  addFileFaultForTesting({QelFileCall::sync, 1, ENOSPC, false, true, "log"});
  EXPECT_THROW(f.syncData(), QelExcFileError);
  EXPECT_THROW(f.syncData(), QelExcFileError);  // a full disk stays full
  clearFileFaultsForTesting();
  f.syncData();
  EXPECT_EQ(f.readAll(), "ac");

  // Counting tallies calls by kind, which the engine fault test uses to learn how many nth values
  // to try.
  countFileCallsForTesting(true);
  f.writeAt("d", 1, 2);
  f.syncData();
  f.syncData();
  EXPECT_EQ(fileCallsForTesting(QelFileCall::write), 1);
  EXPECT_EQ(fileCallsForTesting(QelFileCall::sync), 2);
  countFileCallsForTesting(false);
}

// A short write with ENOSPC keeps three of the six bytes, "abc", before it throws.
TEST_F(FileLayerTest, ShortWriteLeavesHalfAndMissingFilesAreNotErrors) {
  QelFile f(path("log"), QelFile::create);
  addFileFaultForTesting({QelFileCall::write, 1, ENOSPC, true, false, ""});
  EXPECT_THROW(f.writeAt("abcdef", 6, 0), QelExcFileError);
  EXPECT_EQ(f.readAll(), "abc");
  // A missing file gives an empty or false result, not an exception.
  EXPECT_FALSE(QelFile::openIfExists(path("none"), QelFile::readOnly).has_value());
  EXPECT_FALSE(qelRemoveFile(path("none")));
  EXPECT_TRUE(qelListFolder(path("nofolder")).empty());
  // An EMFILE on open must still throw rather than be taken for a missing file.
  addFileFaultForTesting({QelFileCall::open, 1, EMFILE, false, false, "none"});
  try {
    QelFile::openIfExists(path("none"), QelFile::readOnly);  // not "missing": out of descriptors
    ADD_FAILURE();
  } catch (const QelExcFileError& e) {
    EXPECT_EQ(e.error(), EMFILE);
  }
}

// Two open files of the same path exclude each other, and unlock lets the other one take the lock.
TEST_F(FileLayerTest, LockIsExclusiveBetweenOpenFiles) {
  QelFile a(path("lock"), QelFile::create);
  QelFile b(path("lock"), QelFile::create);
  EXPECT_TRUE(a.tryLock());
  EXPECT_FALSE(b.tryLock());
  a.unlock();
  EXPECT_TRUE(b.tryLock());
  qelMakeFolders(path("x/y/z"));
  qelWriteFileDurably(path("x/y/z/f"), "1");
  EXPECT_EQ(qelListFolder(path("x/y/z")), std::vector<std::string>{"f"});
}
