// SPDX-License-Identifier: GPL-2.0-or-later
// The on-disk text-search engine: parts, counts, holds and damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "index/QelIndexFiles.h"
#include "index/ids/QelFileIndexEngine.h"
#include "index/ids/QelIndexFormat.h"
#include "kernel/lang/QelCrc32.h"
#include "kernel/lang/QelCrc32c.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "tests/TestSupport.h"

namespace {

class FileIndexEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.create(name, QelString("QELLSSHT")); }

  void schedule(std::initializer_list<std::int32_t> ids) {
    QelDocQueue q;
    for (auto id : ids) q.add(id);
    engine.scheduleDocument(name, q);
  }
  std::string file(const char* f) { return qelIndexFolder(name) + "/" + f; }
  QelIndexStatus status() { return engine.retrieveStatus(name); }

  qeltest::TempHome home;
  QelString name{"idx"};
  QelFileIndexEngine engine;
};

}  // namespace

TEST_F(FileIndexEngineTest, ScheduleUpdateAndCountOncePerId) {
  EXPECT_STREQ(engine.retrieveInfo(name).libraryServiceName.c_str(), "QELLSSHT");
  schedule({5, 3, 5});
  EXPECT_EQ(status().scheduledCount, 2u);
  engine.update(name);
  schedule({3, 9});  // 3 is a changed document: still one document
  engine.update(name);
  QelIndexStatus s = status();
  EXPECT_EQ(s.available, 1u);
  EXPECT_EQ(s.primaryCount + s.secondaryCount, 3u);
  EXPECT_EQ(s.scheduledCount, 0u);
  EXPECT_EQ(engine.dump(name), (std::vector<std::int32_t>{3, 5, 9}));

  // A second engine (another process) reads the same from disk.
  QelFileIndexEngine other;
  EXPECT_EQ(other.dump(name), (std::vector<std::int32_t>{3, 5, 9}));
}

// Sixteen updates make sixteen runs of level 0, merged into one of level 1;
// sixteen of those make one of level 2. Ids sent again in later batches
// count once throughout, and a restarted engine reads the same.
TEST_F(FileIndexEngineTest, MergesKeepEveryIdOnceAndTheCounts) {
  engine.setInlineMergesForTesting(true);
  std::set<std::int32_t> all;
  for (int update = 1; update <= 16 * 16 + 3; ++update) {
    QelDocQueue q;
    for (std::int32_t k = 0; k < 20; ++k) {
      const std::int32_t id = (update * 7 + k * 131) % 3000 - 1500;  // repeats across batches
      q.add(id);
      all.insert(id);
    }
    engine.scheduleDocument(name, q);
    engine.update(name);
    QelIndexStatus st = status();
    ASSERT_EQ(st.primaryCount + st.secondaryCount, all.size()) << "after update " << update;
    if (update == 16) {
      EXPECT_EQ(st.secondaryCount, 0u);  // all merged into one run of level 1
    }
  }
  std::size_t runs = 0;
  for (const std::string& f : qelListFolder(qelIndexFolder(name))) runs += f.rfind("run-", 0) == 0;
  EXPECT_EQ(runs, 1u + 0u + 3u);  // one of level 2, none of level 1, three of level 0
  const std::vector<std::int32_t> expected(all.begin(), all.end());
  EXPECT_EQ(engine.dump(name), expected);
  QelFileIndexEngine restarted;
  EXPECT_EQ(restarted.dump(name), expected);
  QelIndexStatus again = restarted.retrieveStatus(name);
  EXPECT_EQ(again.primaryCount, status().primaryCount);
  EXPECT_EQ(again.secondaryCount, 3u * 20u - (again.primaryCount + 60u - all.size()));
  EXPECT_TRUE(restarted.check(name).empty());
}

TEST_F(FileIndexEngineTest, MergeRunsOnTheEnginesThreadAndSwapsIn) {
  for (std::int32_t u = 0; u < 16; ++u) {
    QelDocQueue q;
    for (std::int32_t k = 0; k < 1000; ++k) q.add(u * 1000 + k);
    engine.scheduleDocument(name, q);
    engine.update(name);
  }
  // What the driver calls before the process ends: the merge is swapped in
  // and the engine's thread is over (ThreadSanitizer reports one left behind).
  static_cast<QelTextSearchEngine&>(engine).finish();
  EXPECT_EQ(status().primaryCount, 16000u);
  EXPECT_EQ(status().secondaryCount, 0u);
  EXPECT_EQ(QelFileIndexEngine().dump(name).size(), 16000u);
}

// Writers in other processes (here other engines) share the index: each
// call holds the index's lock and reads again what changed.
TEST_F(FileIndexEngineTest, ManyWritersShareOneIndex) {
  constexpr int kWriters = 4, kRounds = 40, kPerRound = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      QelFileIndexEngine own;
      for (int r = 0; r < kRounds; ++r) {
        QelDocQueue q;
        for (int k = 0; k < kPerRound; ++k) q.add(w * 100000 + r * kPerRound + k);
        q.add(-1);  // the same id from everyone
        own.scheduleDocument(name, q);
        if (r % 3 == 0) own.update(name);
      }
      own.update(name);
      own.waitForMerges();
    });
  }
  for (auto& t : writers) t.join();
  std::vector<std::int32_t> ids = QelFileIndexEngine().dump(name);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kRounds * kPerRound + 1));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  QelIndexStatus st = status();
  EXPECT_EQ(st.primaryCount + st.secondaryCount, ids.size());
  EXPECT_EQ(st.scheduledCount, 0u);
}

// The files of the older version become a run of level 1 and a scheduled
// log, with every id and the counts they had.
TEST_F(FileIndexEngineTest, IndexOfTheOlderVersionIsTakenOver) {
  const std::string dir = qelIndexFolder(QelString("old"));
  qelMakeFolders(dir);
  auto segment = [](std::vector<std::int32_t> ids) {
    std::string out("QELS", 4);
    std::uint32_t n = static_cast<std::uint32_t>(ids.size());
    out.append(reinterpret_cast<const char*>(&n), 4);
    out.append(reinterpret_cast<const char*>(ids.data()), 4 * ids.size());
    std::uint32_t crc = qelCrc32(out.data() + 4, 4 + 4 * ids.size());
    out.append(reinterpret_cast<const char*>(&crc), 4);
    return out;
  };
  std::vector<std::int32_t> primary = {-5, 1, 2};
  std::string p("QELPRIM1", 8);
  std::uint32_t n = 3;
  p.append(reinterpret_cast<const char*>(&n), 4);
  p.append(reinterpret_cast<const char*>(primary.data()), 12);
  std::uint32_t crc = qelCrc32(p.data() + 8, 16);
  p.append(reinterpret_cast<const char*>(&crc), 4);
  qelWriteFileDurably(dir + "/primary.ids", p);
  qelWriteFileDurably(dir + "/secondary.log", segment({7, 8}));
  qelWriteFileDurably(dir + "/scheduled.log", segment({2, 9}));
  qelWriteFileDurably(dir + "/info", "libraryServiceName=QELLSSHT\n");
  const QelString old("old");
  QelIndexStatus st = engine.retrieveStatus(old);
  EXPECT_EQ(st.primaryCount, 5u);
  EXPECT_EQ(st.scheduledCount, 2u);
  EXPECT_EQ(engine.dump(old), (std::vector<std::int32_t>{-5, 1, 2, 7, 8, 9}));
  EXPECT_FALSE(qelFileExists(dir + "/primary.ids"));
  engine.update(old);
  EXPECT_EQ(QelFileIndexEngine().retrieveStatus(old).secondaryCount, 1u);  // 9
  EXPECT_TRUE(engine.check(old).empty());
}

TEST_F(FileIndexEngineTest, HeldIndexIsNotAvailableAndRefusesWorkForNow) {
  engine.hold(name);
  EXPECT_EQ(status().available, 0u);
  EXPECT_THROW(schedule({1}), QelExcNonFatal);
  EXPECT_THROW(engine.update(name), QelExcNonFatal);
  engine.release(name);
  EXPECT_EQ(status().available, 1u);
  schedule({1});
  EXPECT_EQ(status().scheduledCount, 1u);
}

TEST_F(FileIndexEngineTest, TornLogTailIsIgnoredAndLaterBatchesKept) {
  schedule({1, 2});
  {  // a crash in the middle of the next append
    std::ofstream log(file("scheduled.log"), std::ios::app | std::ios::binary);
    log.write("QELS\x05\0\0\0garbage", 15);
  }
  QelFileIndexEngine restarted;
  EXPECT_EQ(restarted.retrieveStatus(name).scheduledCount, 2u);
  QelDocQueue q;
  q.add(3);
  restarted.scheduleDocument(name, q);
  EXPECT_EQ(QelFileIndexEngine().dump(name), (std::vector<std::int32_t>{1, 2, 3}));
}

TEST_F(FileIndexEngineTest, UpdateRepeatedAfterACrashAddsNothingTwice) {
  schedule({1, 2});
  // Keep the scheduled log as it was before the update, as if the update
  // crashed after writing the secondary part but before clearing the log.
  std::ifstream in(file("scheduled.log"), std::ios::binary);
  std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  engine.update(name);
  std::ofstream(file("scheduled.log"), std::ios::binary) << before;
  QelFileIndexEngine restarted;
  restarted.update(name);
  EXPECT_EQ(restarted.dump(name), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(restarted.retrieveStatus(name).secondaryCount, 2u);
}

TEST_F(FileIndexEngineTest, MissingOrDamagedIndexIsReported) {
  try {
    engine.openIndex(QelString("nosuch"));
    ADD_FAILURE();
  } catch (const QelException& e) {
    EXPECT_EQ(e.errorId(), 1020u);
    EXPECT_NE(e.report().str().find(home.path() + "/index/nosuch"), std::string::npos);
  }
  EXPECT_THROW(engine.openIndex(QelString("../escape")), QelException);
  std::string manifest = QelFile(file("manifest"), QelFile::readOnly).readAll();
  manifest[9] ^= 1;
  qelWriteFileDurably(file("manifest"), manifest);
  try {
    QelFileIndexEngine().openIndex(name);
    ADD_FAILURE();
  } catch (const QelException& e) {
    EXPECT_EQ(e.errorId(), 1022u);
    EXPECT_NE(e.report().str().find("qelidx check idx"), std::string::npos) << e.report().str();
  }
  EXPECT_EQ(engine.check(name), std::vector<std::string>{file("manifest") + " is damaged"});
  EXPECT_THROW(engine.create(name, QelString("QELLSSHT")), QelException);
}

// A flipped byte in one block of a run, or in one segment of the scheduled
// log, loses only that part: it is reported once, the intact parts after it
// are read, nothing is truncated away, check names it, and the manifest
// keeps the mark so that status shows it.
TEST_F(FileIndexEngineTest, DamageLosesOnlyItsOwnPartAndIsReportedOnce) {
  std::vector<std::string> reports;
  engine.setInlineMergesForTesting(true);
  for (std::int32_t u = 0; u < 16; ++u) {
    QelDocQueue q;
    for (std::int32_t k = 0; k < 2048; ++k) q.add(u * 2048 + k);
    engine.scheduleDocument(name, q);
    engine.update(name);
  }
  schedule({-1});
  schedule({-2});
  schedule({-3});
  std::string run;
  for (const std::string& f : qelListFolder(qelIndexFolder(name))) {
    if (f.rfind("run-", 0) == 0) run = qelIndexFolder(name) + "/" + f;
  }
  auto flip = [](const std::string& path, std::size_t at) {
    std::string bytes = QelFile(path, QelFile::readOnly).readAll();
    bytes[at] ^= 0x40;
    QelFile(path, QelFile::readWrite).writeAt(bytes.data(), bytes.size(), 0);
  };
  flip(run, 20 + 4 * 100);                      // the first block of 16384 ids
  flip(file("scheduled.log"), 12 + 4 + 8 + 2);  // the second segment (-2)
  QelFileIndexEngine fresh({.report = [&](const std::string& l) { reports.push_back(l); }});
  std::vector<std::int32_t> ids = fresh.dump(name);
  EXPECT_EQ(ids.size(), 16u * 2048u - kRunBlockIds + 2u);
  // The scheduled ids that are in neither part come last: -2 was lost.
  EXPECT_EQ(std::vector<std::int32_t>(ids.end() - 2, ids.end()),
            (std::vector<std::int32_t>{-3, -1}));
  fresh.dump(name);
  EXPECT_EQ(reports.size(), 2u);  // once for each file
  for (const std::string& r : reports) EXPECT_NE(r.find("is damaged"), std::string::npos) << r;
  EXPECT_EQ(fresh.check(name).size(), 2u);
  schedule({-4});  // after the intact segment, never over it
  fresh.update(name);
  EXPECT_EQ(QelFileIndexEngine().knownDamage(name).size(), 2u);
  std::vector<std::int32_t> after = QelFileIndexEngine().dump(name);
  EXPECT_EQ(after.size(), ids.size() + 1);
}

namespace {

// One step of work on an index: the ids it schedules, and whether it
// updates afterwards.
struct Step {
  std::vector<std::int32_t> schedule;
  bool update;
};

// Every id that completed steps scheduled, with each id once.
std::vector<std::int32_t> idsOf(const std::vector<Step>& steps) {
  std::vector<std::int32_t> ids;
  for (const Step& s : steps) ids.insert(ids.end(), s.schedule.begin(), s.schedule.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<std::int32_t> sorted(std::vector<std::int32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void run(QelFileIndexEngine& engine, const QelString& name, const Step& step) {
  if (!step.schedule.empty()) {
    QelDocQueue q;
    for (auto id : step.schedule) q.add(id);
    engine.scheduleDocument(name, q);
  }
  if (step.update) engine.update(name);
}

std::vector<std::int32_t> range(std::int32_t from, std::int32_t count) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = from + i;
  return v;
}

}  // namespace

// Every file system call that a step makes fails once, in turn, with each
// error: the step throws the engine's I/O error naming the reason, the index
// stays readable, nothing an earlier completed step scheduled is lost, and
// the step done again afterwards counts every id once.
TEST(FileIndexEngineFaultTest, EveryFailingCallOfAStepLosesNothingCompleted) {
  struct Case {
    const char* name;
    std::vector<Step> before;  // completed
    Step failing;
  };
  const Case cases[] = {
      {"schedule", {{{1, 2}, false}}, {{3, 1}, false}},
      {"update", {{{1, 2}, true}, {{2, 3}, false}}, {{}, true}},
      {"update that merges",
       {{range(0, 100), true},
        {range(100, 100), true},
        {range(200, 100), true},
        {range(300, 100), true},
        {range(400, 100), true},
        {range(500, 100), true},
        {range(600, 100), true},
        {range(700, 100), true},
        {range(800, 100), true},
        {range(900, 100), true},
        {range(1000, 100), true},
        {range(1100, 100), true},
        {range(1200, 100), true},
        {range(1300, 100), true},
        {range(1400, 100), true}},
       {range(1450, 100), true}},
  };
  struct Failure {
    int error;
    bool shortWrite;
    const char* words;
  };
  const Failure failures[] = {{ENOSPC, false, "No space left on device"},
                              {ENOSPC, true, "No space left on device"},
                              {EIO, false, "Input/output error"},
                              {EMFILE, false, "Too many open files"}};
  const QelString name("idx");
  for (const Case& c : cases) {
    for (QelFileCall call : {QelFileCall::open, QelFileCall::write, QelFileCall::sync,
                             QelFileCall::truncate, QelFileCall::rename}) {
      // How many calls of this kind the step makes.
      long calls = 0;
      {
        qeltest::TempHome home;
        QelFileIndexEngine engine;
        engine.setInlineMergesForTesting(true);
        engine.create(name, QelString("QELLSSHT"));
        for (const Step& s : c.before) run(engine, name, s);
        countFileCallsForTesting(true);
        run(engine, name, c.failing);
        calls = fileCallsForTesting(call);
        countFileCallsForTesting(false);
      }
      for (long nth = 1; nth <= calls; ++nth) {
        for (const Failure& f : failures) {
          if ((f.error == EMFILE) != (call == QelFileCall::open)) continue;
          if (f.shortWrite && call != QelFileCall::write) continue;
          SCOPED_TRACE(std::string(c.name) + ": call kind " +
                       std::to_string(static_cast<int>(call)) + " number " + std::to_string(nth) +
                       ", " + f.words + (f.shortWrite ? " after a short write" : ""));
          qeltest::TempHome home;
          std::vector<std::string> reports;
          bool listening = false;  // the lines of the failing step only
          QelFileIndexEngine engine({.report = [&](const std::string& l) {
            if (listening) reports.push_back(l);
          }});
          engine.setInlineMergesForTesting(true);
          engine.create(name, QelString("QELLSSHT"));
          for (const Step& s : c.before) run(engine, name, s);
          listening = true;
          addFileFaultForTesting({call, nth, f.error, f.shortWrite, false, ""});
          // A failure inside a merge puts the merge off (with a line); any
          // other fails the step, as one the scheduler may offer again.
          try {
            run(engine, name, c.failing);
            EXPECT_EQ(reports.size(), 1u) << "the step did not fail";
            if (!reports.empty()) {
              EXPECT_NE(reports[0].find("a merge was put off"), std::string::npos) << reports[0];
              EXPECT_NE(reports[0].find(f.words), std::string::npos) << reports[0];
            }
          } catch (const QelExcNonFatal& e) {
            EXPECT_EQ(e.errorId(), 1021u);
            EXPECT_NE(e.report().str().find(f.words), std::string::npos) << e.report().str();
          }
          listening = false;
          clearFileFaultsForTesting();
          const std::vector<std::int32_t> kept = sorted(QelFileIndexEngine().dump(name));
          const std::vector<std::int32_t> completed = idsOf(c.before);
          EXPECT_TRUE(std::includes(kept.begin(), kept.end(), completed.begin(), completed.end()))
              << "a completed schedule was lost";
          run(engine, name, c.failing);  // the same engine goes on (and merges)
          std::vector<Step> all = c.before;
          all.push_back(c.failing);
          EXPECT_EQ(sorted(QelFileIndexEngine().dump(name)), idsOf(all));
          QelIndexStatus s = QelFileIndexEngine().retrieveStatus(name);
          EXPECT_EQ(s.primaryCount + s.secondaryCount + s.scheduledCount, idsOf(all).size());
        }
      }
    }
  }
}

// The info file names the engine: files written before engines could be
// chosen read as ids indexes; a changed byte anywhere is found.
TEST(IndexInfoFileTest, EngineKeysAndOlderFiles) {
  QelIndexInfoFile text;
  text.libraryServiceName = "QELLSSHT";
  text.engine = "text";
  text.language = "german";
  text.webspace = "qelwebs";
  const std::string textBytes = qelEncodeIndexInfoFile(text);
  std::string tampered = textBytes;
  tampered[tampered.find("german")] = 'G';
  struct Case {
    const char* what;
    std::string bytes;
    bool intact;
    const char* service;
    const char* engine;
    const char* language;
    const char* webspace;
  };
  const Case cases[] = {
      {"a text index", textBytes, true, "QELLSSHT", "text", "german", "qelwebs"},
      {"an ids index as written now", qelEncodeIndexInfo("QELLSSHT"), true, "QELLSSHT", "ids", "",
       ""},
      {"the checksummed single line of before",
       "libraryServiceName=Svc\ncrc32c=" +
           [] {
             char crc[16];
             std::snprintf(crc, sizeof crc, "%08x", qelCrc32c("libraryServiceName=Svc", 22));
             return std::string(crc);
           }() +
           "\n",
       true, "Svc", "ids", "", ""},
      {"the name alone, as the oldest version wrote it", "QELLSSHT\n", true, "QELLSSHT", "ids", "",
       ""},
      {"a changed byte in a later line", tampered, false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<QelIndexInfoFile> info = qelDecodeIndexInfoFile(c.bytes);
    ASSERT_EQ(info.has_value(), c.intact) << c.what;
    if (!info) continue;
    EXPECT_EQ(info->libraryServiceName, c.service) << c.what;
    EXPECT_EQ(info->engine, c.engine) << c.what;
    EXPECT_EQ(info->language, c.language) << c.what;
    EXPECT_EQ(info->webspace, c.webspace) << c.what;
  }
}
