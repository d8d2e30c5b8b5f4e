// SPDX-License-Identifier: GPL-2.0-or-later
// The text engine: a small generated corpus in a document store, indexed
// through the engine's interface and searched; changed, removed, repeated
// and missing documents; the counts; a held or locked index; a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "index/QelIndexFiles.h"
#include "index/ids/QelFileIndexEngine.h"
#include "index/ids/QelIndexFormat.h"
#include "index/text/QelScheduledLog.h"
#include "index/text/QelTextIndexAdmin.h"
#include "index/text/QelTextIndexLayout.h"
#include "index/text/QelTextIndexer.h"
#include "index/text/QelTextPreparer.h"
#include "index/text/QelTextShardWriter.h"
#include "index/text/QelTextShards.h"
#include "index/text/QelXapianIndexEngine.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "search/QelIndexReader.h"
#include "store/QelDocumentStore.h"
#include "tests/TestSupport.h"

namespace {

constexpr double kWait = 60;  // a deadline, not a speed bound

class XapianEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QelTextIndexAdmin().create(name, "QELLSSHT", "english", 1);
    store.emplace(QelDocumentStore::pathFor("qelwebs"), QelDocumentStore::openOrCreate);
  }

  QelXapianEngineOptions options(std::uint64_t bound = 10000) {
    QelXapianEngineOptions o;
    o.webspace = "qelwebs";
    o.backlogBound = bound;
    o.report = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(linesMutex);
      lines.push_back(line);
    };
    return o;
  }

  std::int32_t put(const std::string& url, const std::string& content,
                   const std::string& type = "text/html") {
    QelDocument d;
    d.url = url;
    d.contentType = type;
    d.content = content;
    return store->put(d).id;
  }

  static void schedule(QelXapianIndexEngine& engine, const std::vector<std::int32_t>& ids) {
    QelDocQueue q;
    for (auto id : ids) q.add(id);
    engine.scheduleDocument(QelString("text"), q);
  }

  std::set<std::int32_t> found(const std::string& query) {
    QelSearchQuery q;
    q.text = query;
    q.limit = 100;
    std::set<std::int32_t> ids;
    for (const QelSearchHitOut& h : search(q).hits) ids.insert(h.id);
    return ids;
  }

  QelSearchAnswer search(const QelSearchQuery& q) {
    QelIndexReader reader(qelFindTextIndex(name.str()));
    return reader.search(q);
  }

  bool said(const std::string& part) {
    std::lock_guard<std::mutex> lock(linesMutex);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  qeltest::TempHome home;
  QelString name{"text"};
  std::optional<QelDocumentStore> store;
  std::mutex linesMutex;
  std::vector<std::string> lines;
};

TEST_F(XapianEngineTest, SearchFindsWhatWasIndexed) {
  const std::int32_t fox = put("http://h/fox.html",
                               "<html><head><title>Foxes</title>"
                               "<meta name=description content=\"about wild animals\"></head>"
                               "<body><p>The quick brown fox jumps.</p>"
                               "<script>var hiddenvariable = 1;</script></body></html>");
  const std::int32_t reversed = put("http://h/rev.html", "<p>A fox that is brown runs daily.</p>");
  const std::int32_t fruit = put("http://h/fruit.txt", "apple banana", "text/plain");
  const std::int32_t apple = put("http://h/apple.txt", "apple cherry", "text/plain");
  QelXapianIndexEngine engine(options());
  schedule(engine, {fox, reversed, fruit, apple});
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));

  struct Case {
    const char* query;
    std::set<std::int32_t> ids;
  };
  const Case cases[] = {
      {"fox", {fox, reversed}},
      {"\"brown fox\"", {fox}},    // a phrase: the words in this order
      {"running", {reversed}},     // stemmed: runs, running
      {"foxes", {fox, reversed}},  // the title's word, and the plural stemmed
      {"wild", {fox}},             // the meta description
      {"apple AND banana", {fruit}},
      {"apple NOT banana", {apple}},
      {"banana OR cherry", {fruit, apple}},
      {"+apple -cherry", {fruit}},
      {"ban*", {fruit}},       // a wildcard
      {"hiddenvariable", {}},  // script is no text
      {"nothingmatches", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.query), c.ids) << c.query;

  QelSearchQuery q;
  q.text = "\"brown fox\"";
  QelSearchAnswer result = search(q);
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].rank, 1u);
  EXPECT_EQ(result.hits[0].url, "http://h/fox.html");
  EXPECT_EQ(result.hits[0].title, "Foxes");
  EXPECT_NE(result.hits[0].snippet.find("The quick <mark>brown</mark> <mark>fox</mark> jumps."),
            std::string::npos)
      << result.hits[0].snippet;
  EXPECT_EQ(result.estimated, 1u);
}

TEST_F(XapianEngineTest, AQueryThatCannotBeParsedSaysWhy) {
  QelXapianIndexEngine engine(options());
  schedule(engine, {put("http://h/a", "<p>alpha</p>")});
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  struct Case {
    const char* query;
    const char* words;  // the parser's, or null: it parses
  };
  const Case cases[] = {
      {"AND", "Syntax: <expression> AND <expression>"},
      {"alpha NOT", "Syntax: <expression> NOT <expression>"},
      {"alpha OR OR", "Syntax: <expression> OR <expression>"},
      {"(alpha", nullptr},  // recovered by the parser itself
      {"\"alpha", nullptr},
  };
  for (const Case& c : cases) {
    QelSearchQuery q;
    q.text = c.query;
    try {
      QelSearchAnswer result = search(q);
      EXPECT_EQ(c.words, nullptr) << c.query << " was parsed";
      EXPECT_EQ(result.hits.size(), 1u) << c.query;
    } catch (const QelQueryRefused& e) {
      ASSERT_NE(c.words, nullptr) << c.query << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.words) << c.query;
    }
  }
}

TEST_F(XapianEngineTest, ChangedRemovedRepeatedAndMissingDocuments) {
  const std::int32_t a = put("http://h/a", "<p>original words</p>");
  const std::int32_t b = put("http://h/b", "<p>second page</p>");
  QelXapianIndexEngine engine(options());
  schedule(engine, {a, b, a, b, a});  // each indexed once
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  EXPECT_EQ(engine.retrieveStatus(name).primaryCount, 2u);
  EXPECT_EQ(found("original"), (std::set<std::int32_t>{a}));

  put("http://h/a", "<p>replacement text</p>");  // same URL: same id, new content
  ASSERT_TRUE(store->remove(b));
  schedule(engine, {a, b, 987654, -3, 0});  // b removed; the others never stored
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  EXPECT_EQ(found("original"), std::set<std::int32_t>{});
  EXPECT_EQ(found("replacement"), (std::set<std::int32_t>{a}));
  EXPECT_EQ(found("second"), std::set<std::int32_t>{});
  QelIndexStatus s = engine.retrieveStatus(name);
  EXPECT_EQ(s.primaryCount, 1u);
  EXPECT_EQ(s.secondaryCount, 0u);
  EXPECT_EQ(s.scheduledCount, 0u);
  EXPECT_EQ(engine.missingDocuments(), 4u);
  EXPECT_TRUE(said("4 ids had no document in the store of webspace qelwebs"));
}

// Any bytes in a document are indexed or skipped without stopping the
// engine.
TEST_F(XapianEngineTest, BadDocumentsDoNotStopTheEngine) {
  std::string binary;
  for (int i = 0; i < 100000; ++i) binary.push_back(static_cast<char>((i * 131) & 0xFF));
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<div>";
  std::string longWord(5000, 'x');
  const std::vector<std::int32_t> ids = {put("http://h/binary", binary),
                                         put("http://h/binary.txt", binary, "text/plain"),
                                         put("http://h/deep", deep + "bottom"),
                                         put("http://h/empty", ""),
                                         put("http://h/long", "<p>" + longWord + " afterwards</p>"),
                                         put("http://h/ok", "<p>survivor</p>")};
  QelXapianIndexEngine engine(options());
  schedule(engine, ids);
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  EXPECT_EQ(engine.retrieveStatus(name).primaryCount, ids.size());
  EXPECT_EQ(found("survivor").size(), 1u);
  EXPECT_EQ(found("afterwards").size(), 1u);
}

// A held index takes nothing; an index whose database another writer holds
// is not available and says so; past the backlog bound it is not available
// either; all of it is indexed once the way is free.
TEST_F(XapianEngineTest, HeldLockedAndBackedUpIndexes) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(put("http://h/" + std::to_string(i), "<p>word</p>"));
  const std::string folder = qelIndexFolder(name);
  {
    QelXapianIndexEngine engine(options(3));
    qelWriteFileDurably(folder + "/hold", "");
    EXPECT_EQ(engine.retrieveStatus(name).available, 0u);
    QelDocQueue q;
    q.add(ids[0]);
    EXPECT_THROW(engine.scheduleDocument(name, q), QelExcNonFatal);
    qelRemoveFile(folder + "/hold");
    EXPECT_EQ(engine.retrieveStatus(name).available, 1u);
  }
  auto other = std::make_unique<Xapian::WritableDatabase>(QelTextIndexAdmin::databaseFolder(name),
                                                          Xapian::DB_CREATE_OR_OPEN);
  QelXapianIndexEngine engine(options(3));
  schedule(engine, ids);  // taken durably although nothing can be indexed
  ASSERT_TRUE(qeltest::waitUntil([&] { return said("is locked by another writer"); }, kWait));
  QelIndexStatus s = engine.retrieveStatus(name);
  EXPECT_EQ(s.available, 0u);
  EXPECT_EQ(s.primaryCount, 0u);
  EXPECT_EQ(s.scheduledCount, 5u);
  other.reset();  // the other writer ends
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  s = engine.retrieveStatus(name);
  EXPECT_EQ(s.available, 1u);
  EXPECT_EQ(s.primaryCount, 5u);
  EXPECT_EQ(s.scheduledCount, 0u);
}

// A commit that cannot write (here the file size limit of the process, as a
// full disk would) is tried again; the index is not available meanwhile,
// says why once, and takes everything once the disk has room.
TEST_F(XapianEngineTest, AFailedCommitIsTriedAgain) {
  std::vector<std::int32_t> ids;
  {
    QelDocumentStore::Transaction t(*store);
    for (int i = 0; i < 2000; ++i) {
      ids.push_back(put("http://h/" + std::to_string(i),
                        "<p>page w" + std::to_string(i) + " x" + std::to_string(i * 7) + "</p>"));
    }
    t.commit();
  }
  QelXapianIndexEngine engine(options());
  engine.openIndex(name);
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));  // the database is made
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = before;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  schedule(engine, ids);
  const bool failed = qeltest::waitUntil(
      [&] {
        return said("indexing stopped: DatabaseError: Error writing block") &&
               said("(File too large)") && engine.retrieveStatus(name).available == 0;
      },
      kWait);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_TRUE(failed);
  EXPECT_EQ(engine.retrieveStatus(name).primaryCount, 0u);
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  const QelIndexStatus s = engine.retrieveStatus(name);
  EXPECT_EQ(s.available, 1u);
  EXPECT_EQ(s.primaryCount, ids.size());
  EXPECT_EQ(found("w1999"), (std::set<std::int32_t>{ids.back()}));
}

// A failed write of the scheduled log leaves nothing taken, and the batch
// may be offered again; a full disk may pass, a damaged one may not.
TEST_F(XapianEngineTest, AFailedScheduleTakesNothing) {
  const std::int32_t id = put("http://h/a", "<p>kept</p>");
  struct Case {
    const char* what;
    QelFileFault fault;
    bool nonFatal;
  };
  const Case cases[] = {
      {"disk full", {QelFileCall::write, 1, ENOSPC, true, false, "scheduled-"}, true},
      {"sync failed", {QelFileCall::sync, 1, EIO, false, false, "scheduled-"}, true},
      {"read-only file system", {QelFileCall::write, 1, EROFS, false, false, "scheduled-"}, false},
  };
  QelXapianIndexEngine engine(options());
  for (const Case& c : cases) {
    addFileFaultForTesting(c.fault);
    QelDocQueue q;
    q.add(id);
    bool nonFatal = false;
    try {
      engine.scheduleDocument(name, q);
      ADD_FAILURE() << c.what << ": the fault did not fail the call";
    } catch (const QelExcNonFatal&) {
      nonFatal = true;
    } catch (const QelExcFatal&) {
    }
    clearFileFaultsForTesting();
    EXPECT_EQ(nonFatal, c.nonFatal) << c.what;
    EXPECT_EQ(engine.retrieveStatus(name).scheduledCount, 0u) << c.what;
  }
  schedule(engine, {id});
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  EXPECT_EQ(found("kept"), (std::set<std::int32_t>{id}));
}

// A batch whose sync is slow keeps no one else waiting: status, info and
// an update of the index answer while the scheduled log syncs (they would
// hang here if they took a lock the sync holds), and what waits counts the
// batch only once it is on disk.
TEST_F(XapianEngineTest, CountsAnswerWhileTheLogSyncs) {
  const std::int32_t first = put("http://h/a", "<p>alpha</p>");
  const std::int32_t second = put("http://h/b", "<p>beta</p>");
  QelXapianEngineOptions o = options();
  o.commitSeconds = 0;
  QelXapianIndexEngine engine(o);
  schedule(engine, {first});
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  holdFileCallsForTesting(QelFileCall::sync, "scheduled-");
  std::thread scheduler([&] { schedule(engine, {second, second, first}); });
  ASSERT_TRUE(qeltest::waitUntil([] { return heldFileCallsForTesting() == 1; }, kWait));
  auto status = std::async(std::launch::async, [&] {
    engine.update(name);
    engine.retrieveInfo(name);
    return engine.retrieveStatus(name);
  });
  const bool answered =
      status.wait_for(std::chrono::duration<double>(kWait)) == std::future_status::ready;
  releaseFileCallsForTesting();
  scheduler.join();
  ASSERT_TRUE(answered) << "status waited for the log's sync";
  const QelIndexStatus during = status.get();
  EXPECT_EQ(during.scheduledCount, 0u);  // not on disk yet: not counted
  EXPECT_EQ(during.primaryCount, 1u);
  EXPECT_TRUE(during.available);
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  EXPECT_EQ(engine.retrieveStatus(name).scheduledCount, 0u);
  EXPECT_EQ(engine.retrieveStatus(name).primaryCount, 2u);
  EXPECT_EQ(found("beta"), (std::set<std::int32_t>{second}));
}

// The first calls of an index that come at once open it once: no caller's
// opening of the log cuts off a batch another caller synced meanwhile.
TEST_F(XapianEngineTest, FirstCallsAtOnceOpenTheIndexOnce) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(put("http://h/p" + std::to_string(i), "<p>page</p>"));
  QelXapianIndexEngine engine(options());
  std::vector<std::thread> callers;
  for (std::int32_t id : ids) {
    callers.emplace_back([&engine, id] {
      engine.retrieveStatus(QelString("text"));
      schedule(engine, {id});
    });
  }
  for (std::thread& t : callers) t.join();
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  EXPECT_EQ(engine.retrieveStatus(name).primaryCount, ids.size());
  EXPECT_EQ(found("page"), std::set<std::int32_t>(ids.begin(), ids.end()));
}

// An engine that ends without its last commit, as a crash would, leaves
// the index at a commit: the next engine goes on from there and every
// scheduled document becomes searchable; the logs it took are removed.
TEST_F(XapianEngineTest, ARestartResumesFromTheLastCommit) {
  std::vector<std::int32_t> first, second;
  {
    QelDocumentStore::Transaction t(*store);
    for (int i = 0; i < 50; ++i)
      first.push_back(put("http://h/f" + std::to_string(i), "<p>first</p>"));
    for (int i = 0; i < 3000; ++i)
      second.push_back(
          put("http://h/s" + std::to_string(i), "<p>second page " + std::to_string(i) + "</p>"));
    t.commit();
  }
  struct Case {
    const char* what;
    double commitSeconds;
    std::uint64_t rotateBytes;
    bool wholeBatches;  // what is committed is whole batches
  };
  const Case cases[] = {
      {"a commit per batch, a new log per batch", 1000, 64, true},
      {"a commit after every document", 0, 4u << 20, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    name = QelString("restart" + std::to_string(++n));
    QelTextIndexAdmin().create(name, "QELLSSHT", "english", 1);
    QelXapianEngineOptions o = options();
    o.rotateBytes = c.rotateBytes;
    o.commitSeconds = c.commitSeconds;
    {
      QelXapianIndexEngine engine(o);
      QelDocQueue q;
      for (auto id : first) q.add(id);
      engine.scheduleDocument(name, q);
      ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
      for (std::size_t at = 0; at < second.size(); at += 1000) {
        QelDocQueue batch;
        for (std::size_t k = at; k < at + 1000; ++k) batch.add(second[k]);
        engine.scheduleDocument(name, batch);
      }
      engine.abandonForTesting();
    }
    const QelIndexStatus before = QelTextIndexAdmin::statusFromDisk(name);
    if (c.wholeBatches) {
      EXPECT_EQ((before.primaryCount - first.size()) % 1000, 0u);
    }
    EXPECT_EQ(before.primaryCount + before.scheduledCount, first.size() + second.size());

    QelXapianIndexEngine engine(o);
    ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
    EXPECT_EQ(engine.retrieveStatus(name).primaryCount, first.size() + second.size());
    EXPECT_EQ(found("first").size(), first.size());
    EXPECT_EQ(found("2999"), (std::set<std::int32_t>{second.back()}));
    EXPECT_EQ(qelTextLogGenerations(qelIndexFolder(name)).size(), 1u);
  }
}

// Compaction is refused while an engine writes the index; once it ended,
// the compacted index finds and counts the same, and the next engine goes
// on from its committed position.
TEST_F(XapianEngineTest, CompactionKeepsWhatWasIndexed) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(put("http://h/" + std::to_string(i), "<p>kept w" + std::to_string(i) + "</p>"));
  }
  {
    QelXapianIndexEngine engine(options());
    schedule(engine, ids);
    ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
    try {
      QelTextIndexAdmin().compact(name);
      ADD_FAILURE() << "compacted while the engine writes";
    } catch (const QelExcFatal& e) {
      EXPECT_NE(std::string(e.text()).find("is being written by another process"),
                std::string::npos)
          << e.text();
    }
  }
  QelTextIndexAdmin().compact(name);
  EXPECT_EQ(found("kept").size(), ids.size());
  EXPECT_EQ(found("w7"), (std::set<std::int32_t>{ids[7]}));
  const std::vector<std::string> left = qelListFolder(qelIndexFolder(name));
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& f) { return f.find("xapian") == 0; }),
            1)
      << "the old and the new database folders";
  QelXapianIndexEngine engine(options());
  schedule(engine, {ids[0]});
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  EXPECT_EQ(engine.retrieveStatus(name).primaryCount, ids.size());
  EXPECT_EQ(engine.retrieveStatus(name).scheduledCount, 0u);
}

// A rotation that stopped before its commit left a done log beside a new
// empty one: the next start moves on to the new one and removes the done
// one once committed past it, not at the start after.
TEST_F(XapianEngineTest, ALogLeftDoneIsRemovedOnceCommittedPast) {
  const std::int32_t a = put("http://h/a", "<p>kept</p>");
  const std::string folder = qelIndexFolder(name);
  {
    QelXapianIndexEngine engine(options());
    schedule(engine, {a});
    ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  }
  qelWriteFileDurably(qelTextLogPath(folder, 2), "");
  QelXapianIndexEngine engine(options());
  engine.openIndex(name);
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  EXPECT_EQ(qelTextLogGenerations(folder), (std::vector<std::uint64_t>{2}));
  const std::int32_t b = put("http://h/b", "<p>added</p>");
  schedule(engine, {b});
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  EXPECT_EQ(found("kept OR added"), (std::set<std::int32_t>{a, b}));
}

// A long log is followed by a new one whether or not it was indexed (under
// a steady load the indexer is never at its end), so no log grows without
// end; the indexer then reads each to its end, removes it once past, and
// finds every document once.
TEST_F(XapianEngineTest, ALongLogIsFollowedByANewOneIndexedOrNot) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 30; ++i) {
    ids.push_back(put("http://h/" + std::to_string(i), "<p>steady w" + std::to_string(i) + "</p>"));
  }
  const std::string folder = qelIndexFolder(name);
  {
    QelScheduledLog log(folder);
    for (std::size_t at = 0; at < ids.size(); at += 10) {
      EXPECT_FALSE(log.rotateIfLong(1u << 20));  // not long yet
      log.append(std::vector<std::int32_t>(ids.begin() + at, ids.begin() + at + 10));
      const std::uint64_t before = log.end().generation;
      EXPECT_EQ(log.rotateIfLong(32), std::optional<std::uint64_t>(before + 1));
      EXPECT_EQ(log.end().offset, 0u);
    }
    EXPECT_EQ(qelTextLogGenerations(folder).size(), 4u);  // three batches, and the new one
    EXPECT_EQ(QelScheduledLog::read(log.path(2), 0, std::nullopt).ids,
              std::vector<std::int32_t>(ids.begin() + 10, ids.begin() + 20));
  }
  QelXapianEngineOptions o = options();
  o.rotateBytes = 64;
  QelXapianIndexEngine engine(o);
  engine.openIndex(name);
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  EXPECT_EQ(engine.retrieveStatus(name).primaryCount, ids.size());
  EXPECT_EQ(found("steady").size(), ids.size());
  EXPECT_EQ(qelTextLogGenerations(folder).size(), 1u);
}

// The last synced segment of the newest log read back damaged: the
// segments before it are indexed, the damage is said, and the indexer
// passes over it and goes idle rather than coming back to it for ever.
TEST_F(XapianEngineTest, ADamagedLastSegmentOfTheLogIsPassedOver) {
  const std::int32_t a = put("http://h/a", "<p>kept</p>");
  const std::int32_t b = put("http://h/b", "<p>lost</p>");
  const QelXapianEngineOptions o = options();
  QelScheduledLog log(qelIndexFolder(name));
  log.append({a});
  log.append({b});
  const QelScheduledLog::End end = log.end();
  {
    QelFile file(log.path(end.generation), QelFile::create);
    char last = 0;
    ASSERT_EQ(file.readAt(&last, 1, end.offset - 1), 1u);
    last = static_cast<char>(last ^ 0x5A);  // its checksum
    file.writeAt(&last, 1, end.offset - 1);
  }
  const QelScheduledLog::Taken t = QelScheduledLog::read(log.path(end.generation), 0, end.offset);
  EXPECT_EQ(t.ids, std::vector<std::int32_t>{a});
  EXPECT_TRUE(t.damaged);
  EXPECT_EQ(t.end, end.offset);

  QelTextIndexer indexer(o, name, qelExistingIndexInfo(name), log);
  ASSERT_TRUE(indexer.waitUntilIndexed(kWait));
  EXPECT_TRUE(said("holds a damaged segment; its intact segments are indexed"));
  EXPECT_EQ(indexer.primary(), 1u);
  EXPECT_EQ(found("kept OR lost"), (std::set<std::int32_t>{a}));
}

// A compaction that stopped between its two renames left the shard in its
// old folder only, and the logs it was indexed from are gone: the next
// start, and the next compaction, put it back and lose nothing.
TEST_F(XapianEngineTest, ACompactionStoppedBetweenItsRenamesLosesNothing) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(put("http://h/" + std::to_string(i), "<p>kept w" + std::to_string(i) + "</p>"));
  }
  QelXapianEngineOptions o = options();
  o.rotateBytes = 1;  // every log is removed once indexed
  {
    QelXapianIndexEngine engine(o);
    schedule(engine, ids);
    ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
    schedule(engine, {ids[0]});  // the first log is done and goes
    ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  }
  const std::string shard = qelTextShardFolder(qelIndexFolder(name), 0);
  for (const std::string next : {"the next start", "the next compaction"}) {
    SCOPED_TRACE(next);
    qelRenameFile(shard, qelTextShardOldFolder(shard));
    if (next == "the next start") {
      QelXapianIndexEngine engine(o);
      engine.openIndex(name);
      ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
      EXPECT_EQ(engine.retrieveStatus(name).primaryCount, ids.size());
      EXPECT_TRUE(said("from where a compaction that stopped had left it"));
    } else {
      QelTextIndexAdmin().compact(name);
    }
    EXPECT_EQ(found("kept").size(), ids.size());
    EXPECT_FALSE(qelFileExists(qelTextShardOldFolder(shard)));
  }
}

// A shard whose folder is gone while the others hold commits is not made
// again empty (its documents would be lost unseen): the index says so and
// indexes nothing until it is back.
TEST_F(XapianEngineTest, AMissingShardIsNotMadeAgainEmpty) {
  const QelString pair("pair");
  QelTextIndexAdmin().create(pair, "QELLSSHT", "english", 2);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(put("http://h/" + std::to_string(i), "<p>kept</p>"));
  QelDocQueue q;
  for (auto id : ids) q.add(id);
  {
    QelXapianIndexEngine engine(options());
    engine.scheduleDocument(pair, q);
    ASSERT_TRUE(engine.waitUntilIndexedForTesting(pair, kWait));
  }
  const std::string lost = qelTextShardFolder(qelIndexFolder(pair), 1);
  std::filesystem::remove_all(lost);
  QelXapianIndexEngine engine(options());
  engine.openIndex(pair);
  EXPECT_TRUE(qeltest::waitUntil(
      [&] {
        return said("the folder of shard 1 (" + lost +
                    ") is missing while the other shards hold committed documents");
      },
      kWait));
  EXPECT_FALSE(qelFileExists(lost));
}

// A document the database refuses fails its shard's writer: the database
// has then cancelled every change since the last commit, so the position
// must not move on past the documents lost with it.
TEST_F(XapianEngineTest, ADocumentTheDatabaseRefusesFailsItsShard) {
  const std::string path = qelIndexFolder(name) + "/refusing";
  const QelTextPosition committed{1, 10, 0};
  {
    QelTextShardWriter writer(
        0, Xapian::WritableDatabase(path, Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS), {});
    Xapian::Document first;
    first.add_term("first");
    writer.replace(1, first);
    writer.commit(committed);
    writer.wait();
    Xapian::Document before;
    before.add_term("before");
    writer.replace(2, before);
    Xapian::Document refused;
    refused.add_term(std::string(kTextTermMaxBytes + 1, 'x'));
    writer.replace(3, refused);
    writer.commit(QelTextPosition{1, 20, 0});
    EXPECT_THROW(writer.wait(), Xapian::InvalidArgumentError);
    EXPECT_EQ(writer.position().offset, committed.offset);
  }
  Xapian::Database db(path);
  EXPECT_EQ(qelDecodeTextPosition(db.get_metadata(kTextPositionKey)).offset, committed.offset);
  EXPECT_EQ(db.get_doccount(), 1u);
}

// Threads that cannot be started (too many threads in the process): the
// indexing thread fails the call that opens the index, and the next call
// opens it; the preparing workers are said and tried again. Neither waits
// forever nor ends the process.
TEST_F(XapianEngineTest, ThreadsThatCannotStartFailACallNotTheEngine) {
  std::atomic<int> indexerFailures{1}, preparerFailures{1};
  QelXapianEngineOptions o = options();
  o.threadStartSeamForTesting = [&](const std::string& threads) {
    std::atomic<int>& left = threads == "indexer" ? indexerFailures : preparerFailures;
    if (left.fetch_sub(1) > 0) {
      throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    }
  };
  QelXapianIndexEngine engine(o);
  try {
    engine.openIndex(name);
    FAIL() << "opened without its thread";
  } catch (const QelExcNonFatal& e) {
    EXPECT_NE(std::string(e.text()).find("the indexing thread of index text cannot be started"),
              std::string::npos)
        << e.text();
  }
  const std::int32_t a = put("http://h/a", "<p>kept</p>");
  schedule(engine, {a});
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  EXPECT_TRUE(said("indexing stopped: no thread: "));
  EXPECT_EQ(found("kept"), (std::set<std::int32_t>{a}));
}

TEST_F(XapianEngineTest, AnotherWebspaceIsRefused) {
  {
    QelXapianIndexEngine engine(options());
    engine.openIndex(name);  // the first start records the webspace
  }
  QelXapianEngineOptions o = options();
  o.webspace = "otherwebs";
  QelXapianIndexEngine engine(o);
  try {
    engine.openIndex(name);
    FAIL() << "another webspace opened the index";
  } catch (const QelExcFatal& e) {
    EXPECT_EQ(e.errorId(), kErrIndexWebspace);
    EXPECT_STREQ(e.text(),
                 "text-search index text holds the documents of webspace qelwebs, so webspace "
                 "otherwebs cannot use it: give otherwebs an index of its own in qel.ini");
  }
}

}  // namespace

// An index of N shards: document id goes to shard (id - 1) % N as docid
// (id - 1) / N + 1, the shards searched as one find every document once
// under its id and rank as one database of the same documents does, and
// the administration sums and dumps them all.
TEST_F(XapianEngineTest, ShardsHoldEachDocumentOnceAndSearchAsOne) {
  std::vector<std::int32_t> ids;
  const char* words[] = {"apple", "banana", "cherry", "apple banana", "cherry cherry apple"};
  for (int i = 0; i < 23; ++i) {
    ids.push_back(put("http://h/" + std::to_string(i),
                      "<title>page " + std::to_string(i) + "</title><p>common w" +
                          std::to_string(i) + " " + words[i % 5] + "</p>"));
  }
  const QelString one("text");  // made by SetUp with one shard
  for (unsigned shards : {2u, 3u, 4u}) {
    SCOPED_TRACE(std::to_string(shards) + " shards");
    const QelString sharded("shards" + std::to_string(shards));
    EXPECT_EQ(QelTextIndexAdmin().create(sharded, "QELLSSHT", "english", shards).shards, shards);
    {
      QelXapianIndexEngine engine(options());
      for (const QelString& n : {one, sharded}) {
        QelDocQueue q;
        for (auto id : ids) q.add(id);
        engine.scheduleDocument(n, q);
        ASSERT_TRUE(engine.waitUntilIndexedForTesting(n, kWait));
      }
      EXPECT_EQ(engine.retrieveStatus(sharded).primaryCount, ids.size());
    }
    const std::string folder = qelIndexFolder(sharded);
    std::uint32_t total = 0;
    for (unsigned s = 0; s < shards; ++s) {
      Xapian::Database db(qelTextShardFolder(folder, s));
      total += db.get_doccount();
      for (std::int32_t id : ids) {
        Xapian::PostingIterator it = db.postlist_begin(qelTextIdTerm(id));
        if (static_cast<unsigned>(id - 1) % shards == s) {
          ASSERT_NE(it, db.postlist_end(qelTextIdTerm(id))) << "id " << id << " shard " << s;
          EXPECT_EQ(*it, static_cast<Xapian::docid>((id - 1) / shards + 1)) << id;
        } else {
          EXPECT_EQ(it, db.postlist_end(qelTextIdTerm(id))) << "id " << id << " shard " << s;
        }
      }
    }
    EXPECT_EQ(total, ids.size());
    EXPECT_EQ(QelTextIndexAdmin().dump(sharded), ids);
    EXPECT_EQ(QelTextIndexAdmin::statusFromDisk(sharded).primaryCount, ids.size());
    EXPECT_EQ(QelTextIndexAdmin().status(sharded).parts.size(), shards);
    EXPECT_TRUE(QelTextIndexAdmin().check(sharded).empty());

    // The same ranks, ids, percents and snippets as the one database.
    for (const char* query : {"common", "apple", "cherry OR banana", "w7", "page -apple"}) {
      SCOPED_TRACE(query);
      QelSearchQuery q;
      q.text = query;
      q.limit = 10;
      name = one;
      const QelSearchAnswer expected = search(q);
      name = sharded;
      const QelSearchAnswer got = search(q);
      ASSERT_EQ(got.hits.size(), expected.hits.size());
      EXPECT_EQ(got.estimated, expected.estimated);
      for (std::size_t i = 0; i < got.hits.size(); ++i) {
        EXPECT_EQ(got.hits[i].id, expected.hits[i].id) << i;
        EXPECT_EQ(got.hits[i].percent, expected.hits[i].percent) << i;
        EXPECT_EQ(got.hits[i].snippet, expected.hits[i].snippet) << i;
      }
    }
    name = one;
    QelTextIndexAdmin().compact(sharded);
    EXPECT_EQ(QelTextIndexAdmin().dump(sharded), ids);
  }
}

// A crash between two shards' commits (a commit of shard 1 that fails
// while the others succeed, then the engine ended as a crash would): the
// next engine brings shard 1 up to the others from its own last commit,
// and every document is searchable exactly once.
TEST_F(XapianEngineTest, ACrashBetweenTwoShardsCommitsLosesAndDoublesNothing) {
  name = QelString("sharded");
  QelTextIndexAdmin().create(name, "QELLSSHT", "english", 3);
  std::vector<std::int32_t> ids;
  {
    QelDocumentStore::Transaction t(*store);
    for (int i = 0; i < 300; ++i) {
      ids.push_back(put("http://h/" + std::to_string(i), "<p>page w" + std::to_string(i) + "</p>"));
    }
    t.commit();
  }
  std::atomic<int> shard1Commits{0};
  {
    QelXapianEngineOptions o = options();
    // Shard 1's commits fail from its second on (the second batch's); the
    // others go on.
    o.shardCommitSeamForTesting = [&](unsigned shard) {
      if (shard == 1 && ++shard1Commits >= 2) throw std::runtime_error("crash before the commit");
    };
    QelXapianIndexEngine engine(o);
    QelDocQueue firstBatch;
    for (int i = 0; i < 100; ++i) firstBatch.add(ids[i]);
    engine.scheduleDocument(name, firstBatch);
    ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
    QelDocQueue secondBatch;
    for (int i = 100; i < 300; ++i) secondBatch.add(ids[i]);
    engine.scheduleDocument(name, secondBatch);
    ASSERT_TRUE(qeltest::waitUntil([&] { return said("crash before the commit"); }, kWait));
    engine.abandonForTesting();
  }
  const QelIndexAdminStatus between = QelTextIndexAdmin().status(name);
  ASSERT_EQ(between.parts.size(), 3u);
  EXPECT_NE(between.parts[0].substr(between.parts[0].find("position")),
            between.parts[1].substr(between.parts[1].find("position")))
      << between.parts[0] << "\n"
      << between.parts[1];
  EXPECT_GT(between.counts.primaryCount, 100u);  // shards 0 and 2 committed the second batch
  EXPECT_LT(between.counts.primaryCount, ids.size());
  EXPECT_GE(between.counts.primaryCount + between.counts.scheduledCount, ids.size());

  QelXapianIndexEngine engine(options());
  ASSERT_TRUE(engine.waitUntilIndexedForTesting(name, kWait));
  EXPECT_TRUE(said("shard 1 resumes from its own last commit"));
  EXPECT_EQ(engine.retrieveStatus(name).primaryCount, ids.size());
  EXPECT_EQ(QelTextIndexAdmin().dump(name), ids);
  QelSearchQuery all;
  all.text = "page";
  all.limit = 1000;
  std::set<std::int32_t> pages;
  for (const QelSearchHitOut& h : search(all).hits) pages.insert(h.id);
  EXPECT_EQ(pages, std::set<std::int32_t>(ids.begin(), ids.end()));
  for (int i : {0, 1, 2, 4, 150, 299}) {
    EXPECT_EQ(found("w" + std::to_string(i)), (std::set<std::int32_t>{ids[i]})) << i;
  }
}
