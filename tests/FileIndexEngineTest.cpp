// The on-disk text-search engine: parts, counts, holds and damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "kernel/textsearch/QelFileIndexEngine.h"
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
  std::string file(const char* f) { return QelFileIndexEngine::folder(name) + "/" + f; }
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

TEST_F(FileIndexEngineTest, LargeSecondaryPartIsMergedIntoPrimary) {
  QelDocQueue q;
  for (std::int32_t i = 0; i < 1500; ++i) q.add(i);
  engine.scheduleDocument(name, q);
  engine.update(name);
  EXPECT_EQ(status().primaryCount, 1500u);
  EXPECT_EQ(status().secondaryCount, 0u);
  schedule({-1, 1});
  engine.update(name);
  EXPECT_EQ(status().primaryCount, 1500u);
  EXPECT_EQ(status().secondaryCount, 1u);
  EXPECT_EQ(QelFileIndexEngine().dump(name).size(), 1501u);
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
  std::ofstream(file("primary.ids"), std::ios::binary) << "QELPRIM1garbage!";
  try {
    QelFileIndexEngine().openIndex(name);
    ADD_FAILURE();
  } catch (const QelException& e) {
    EXPECT_EQ(e.errorId(), 1022u);
  }
  EXPECT_THROW(engine.create(name, QelString("QELLSSHT")), QelException);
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
      {"update that merges", {{range(0, 1200), true}}, {range(1000, 1500), true}},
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
          QelFileIndexEngine engine;
          engine.create(name, QelString("QELLSSHT"));
          for (const Step& s : c.before) run(engine, name, s);
          addFileFaultForTesting({call, nth, f.error, f.shortWrite, false, ""});
          try {
            run(engine, name, c.failing);
            ADD_FAILURE() << "the step did not fail";
          } catch (const QelException& e) {
            EXPECT_EQ(e.errorId(), 1021u);
            EXPECT_NE(e.report().str().find(f.words), std::string::npos) << e.report().str();
          }
          clearFileFaultsForTesting();
          const std::vector<std::int32_t> kept = sorted(QelFileIndexEngine().dump(name));
          const std::vector<std::int32_t> completed = idsOf(c.before);
          EXPECT_TRUE(std::includes(kept.begin(), kept.end(), completed.begin(), completed.end()))
              << "a completed schedule was lost";
          run(engine, name, c.failing);  // the same engine goes on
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
