// SPDX-License-Identifier: GPL-2.0-or-later
// The webspace's document store: ids stable per URL and never reused,
// announcements kept until acknowledged, and every failure of the database
// (a full disk, a read-only store, a failed sync, a damaged or foreign file)
// one exception naming the file, with what was committed before intact.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "kernel/os/QelFile.h"
#include "store/QelDocumentStore.h"
#include "tests/TestSupport.h"

using qeltest::TempHome;

namespace {

QelDocument doc(const std::string& url, const std::string& content) {
  QelDocument d;
  d.url = url;
  d.contentType = "text/plain";
  d.content = content;
  d.source = "/src";
  return d;
}

// Bytes that do not compress.
std::string noise(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Runs `sql` on the database at `path` with SQLite alone.
void runSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

int userVersion(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
  int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

struct StoreFixture : ::testing::Test {
  TempHome home;
  std::string path = QelDocumentStore::pathFor("qelwebs");
  void TearDown() override { clearFileFaultsForTesting(); }
};

}  // namespace

TEST_F(StoreFixture, IdsAreStablePerUrlAndNeverGivenToAnother) {
  QelDocumentStore store(path, QelDocumentStore::openOrCreate);
  QelPutResult a = store.put(doc("u:a", "one"));
  QelPutResult b = store.put(doc("u:b", "two"));
  EXPECT_EQ(a.outcome, QelPutOutcome::added);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(store.put(doc("u:a", "one")).outcome, QelPutOutcome::unchanged);
  QelPutResult changed = store.put(doc("u:a", "one, changed"));
  EXPECT_EQ(changed.outcome, QelPutOutcome::changed);
  EXPECT_EQ(changed.id, a.id);
  // Removed, then back: the old id; a new URL never gets a removed one.
  ASSERT_TRUE(store.remove(b.id));
  EXPECT_FALSE(store.remove(b.id));
  EXPECT_FALSE(store.get(b.id));
  QelPutResult c = store.put(doc("u:c", "three"));
  EXPECT_NE(c.id, b.id);
  QelPutResult back = store.put(doc("u:b", "two again"));
  EXPECT_EQ(back.id, b.id);
  EXPECT_EQ(back.outcome, QelPutOutcome::added);

  std::optional<QelDocument> got = store.getByUrl("u:a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, a.id);
  EXPECT_EQ(got->content, "one, changed");
  EXPECT_EQ(got->hash, QelContentHash::of("one, changed"));
  std::vector<std::int32_t> ids;
  store.forEach([&](const QelDocument& d) { return ids.push_back(d.id), true; }, false);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{a.id, b.id, c.id}));
}

TEST_F(StoreFixture, ContentIsKeptByteForByte) {
  QelDocumentStore store(path, QelDocumentStore::openOrCreate);
  const std::string bytes("<p>\xff\xfe not UTF-8 \0 and a NUL</p>", 33);
  QelPutResult r = store.put(doc("u:raw", bytes));
  EXPECT_EQ(store.get(r.id)->content, bytes);
}

TEST_F(StoreFixture, AnnouncementsWaitUntilAcknowledgedAndALaterChangeStays) {
  QelDocumentStore store(path, QelDocumentStore::openOrCreate);
  std::int32_t a = store.put(doc("u:a", "1")).id;
  std::int32_t b = store.put(doc("u:b", "1")).id;
  store.put(doc("u:b", "2"));  // still new to the indexer
  std::vector<QelAnnouncement> w = store.waiting(10);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].id, a);
  EXPECT_EQ(w[0].kind, 3);
  EXPECT_EQ(w[1].id, b);
  EXPECT_EQ(w[1].kind, 4);
  // b changes while its announcement is on its way: that one does not take
  // the new change off.
  store.put(doc("u:b", "3"));
  store.announced(w);
  w = store.waiting(10);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].id, b);
  store.announced(w);
  EXPECT_TRUE(store.waiting(10).empty());
  store.remove(a);
  w = store.waiting(10);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, 4);
  EXPECT_EQ(store.summary().waiting, 1u);
}

TEST_F(StoreFixture, ATransactionThatIsNotCommittedLeavesNothing) {
  QelDocumentStore store(path, QelDocumentStore::openOrCreate);
  {
    QelDocumentStore::Transaction t(store);
    store.put(doc("u:a", "1"));
  }
  EXPECT_EQ(store.summary().documents, 0u);
  EXPECT_TRUE(store.waiting(10).empty());
}

// Each failure of the database's files: the exception names the store and
// the reason; nothing of the failed transaction is kept, everything
// committed before is, and the store works again once the fault is gone.
TEST_F(StoreFixture, DiskFaultsFailTheTransactionAndKeepWhatWasCommitted) {
  struct Case {
    const char* name;
    QelFileCall call;
    int error;
    std::string words;
  };
  const Case cases[] = {
      {"full disk", QelFileCall::write, ENOSPC, "database or disk is full"},
      {"read-only", QelFileCall::write, EROFS, "readonly database"},
      {"write error", QelFileCall::write, EIO, "disk I/O error"},
      {"failed sync", QelFileCall::sync, EIO, "disk I/O error"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QelDocumentStore store(path, QelDocumentStore::openOrCreate);
    const std::string before = "u:before" + std::to_string(round);
    store.put(doc(before, "kept"));
    addFileFaultForTesting({c.call, 1, c.error, false, true, "documents.db"});
    try {
      QelDocumentStore::Transaction t(store);
      for (int i = 0; i < 50; ++i) {
        store.put(doc("u:lost" + std::to_string(round) + "-" + std::to_string(i),
                      std::string(4000, 'x')));
      }
      t.commit();
      ADD_FAILURE() << "no failure";
    } catch (const QelExcStoreError& e) {
      EXPECT_NE(std::string(e.text()).find("document store " + path + ": "), std::string::npos)
          << e.text();
      EXPECT_NE(std::string(e.text()).find(c.words), std::string::npos) << e.text();
    }
    clearFileFaultsForTesting();
    QelDocumentStore again(path, QelDocumentStore::openOrCreate);
    EXPECT_TRUE(again.getByUrl(before));
    EXPECT_FALSE(again.getByUrl("u:lost" + std::to_string(round) + "-0"));
    EXPECT_EQ(again.put(doc("u:after" + std::to_string(round), "1")).outcome, QelPutOutcome::added);
    ++round;
  }
}

TEST_F(StoreFixture, DamagedOrForeignFilesAreRefusedWithTheirPath) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string words;
  };
  const Case cases[] = {
      {"garbage", [](const std::string& p) { qelWriteFileDurably(p, std::string(9000, 'g')); },
       "file is not a database"},
      {"another program's database",
       [](const std::string& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "not a document store"},
      {"cut short",
       [](const std::string& p) {
         {
           QelDocumentStore s(p, QelDocumentStore::openOrCreate);
           for (int i = 0; i < 200; ++i) s.put(doc("u:" + std::to_string(i), noise(900, i)));
         }
         sqlite3* db = nullptr;  // fold the log into the file, then cut the file
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         QelFile f(p, QelFile::readWrite);
         f.truncate(f.size() / 3);
       },
       "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qelMakeFolders(qelParentFolder(path));
    for (const char* suffix : {"", "-wal", "-shm"}) qelRemoveFile(path + suffix);
    c.make(path);
    try {
      QelDocumentStore store(path, QelDocumentStore::openOrCreate);
      // A cut file may open; reading what is gone must fail.
      store.forEach([](const QelDocument&) { return true; }, true);
      store.summary();
      ADD_FAILURE() << "opened";
    } catch (const QelExcStoreError& e) {
      EXPECT_TRUE(e.damaged()) << e.text();
      EXPECT_NE(std::string(e.text()).find(path), std::string::npos) << e.text();
      EXPECT_NE(std::string(e.text()).find(c.words), std::string::npos) << e.text();
    }
  }
}

TEST_F(StoreFixture, AReaderNeedsAStoreAndTwoWritersLoseNothing) {
  EXPECT_THROW(QelDocumentStore(path, QelDocumentStore::openExisting), QelExcStoreError);
  // Two writers of one store at once, each in its own transactions: every
  // URL once, with one id.
  auto write = [&](int who) {
    QelDocumentStore store(path, QelDocumentStore::openOrCreate);
    for (int batch = 0; batch < 10; ++batch) {
      QelDocumentStore::Transaction t(store);
      for (int i = 0; i < 50; ++i) {
        store.put(doc("u:" + std::to_string(batch * 50 + i), "from " + std::to_string(who)));
      }
      t.commit();
    }
  };
  std::thread a(write, 1), b(write, 2);
  a.join();
  b.join();
  QelDocumentStore store(path, QelDocumentStore::openExisting);
  std::set<std::string> urls;
  std::set<std::int32_t> ids;
  store.forEach([&](const QelDocument& d) { return urls.insert(d.url), ids.insert(d.id), true; },
                false);
  EXPECT_EQ(urls.size(), 500u);
  EXPECT_EQ(ids.size(), 500u);
}

// The store itself refuses a name that would put its file outside the
// webspace folder, and a URL it cannot hold; nothing is written.
TEST_F(StoreFixture, RefusesAWebspaceNameThatIsNoFolderAndAnOverlongUrl) {
  const std::string names[] = {"../x",     "..", ".", "a/b", "/abs", "", std::string(65, 'w'),
                               "tab\tname"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    try {
      QelDocumentStore::pathFor(name);
      ADD_FAILURE() << "accepted";
    } catch (const QelExcStoreError& e) {
      EXPECT_NE(std::string(e.text()).find("the webspace name "), std::string::npos) << e.text();
    }
  }
  EXPECT_EQ(QelDocumentStore::pathFor(std::string(64, 'w')),
            home.path() + "/webspace/" + std::string(64, 'w') + "/documents.db");

  QelDocumentStore store(path, QelDocumentStore::openOrCreate);
  EXPECT_EQ(store.put(doc("u:" + std::string(kMaxUrlBytes - 2, 'a'), "fits")).outcome,
            QelPutOutcome::added);
  const std::string urls[] = {"", "u:" + std::string(kMaxUrlBytes - 1, 'a')};
  for (const std::string& url : urls) {
    EXPECT_THROW(store.put(doc(url, "too long")), QelExcStoreError) << url.size();
  }
  EXPECT_EQ(store.summary().documents, 1u);
  EXPECT_EQ(store.summary().waiting, 1u);
}

// Content is compressed where that makes it smaller, and reads back byte for
// byte; a damaged compressed document is refused as damage, with its id.
TEST_F(StoreFixture, ContentIsCompressedAndReadsBackAsItWas) {
  QelDocumentStore store(path, QelDocumentStore::openOrCreate);
  std::string page;
  for (int i = 0; i < 2000; ++i)
    page += "<p>the same words again " + std::to_string(i % 10) + "</p>";
  const std::string random = noise(5000, 7);
  const std::int32_t a = store.put(doc("u:page", page)).id;
  const std::int32_t b = store.put(doc("u:noise", random)).id;
  const std::int32_t c = store.put(doc("u:tiny", "hi")).id;
  EXPECT_EQ(store.get(a)->content, page);
  EXPECT_LT(store.get(a)->storedBytes * 10, page.size());
  EXPECT_EQ(store.get(b)->content, random);
  EXPECT_EQ(store.get(b)->storedBytes, random.size());  // kept raw: no smaller
  EXPECT_EQ(store.get(c)->content, "hi");
  std::vector<std::string> contents;
  store.forEach([&](const QelDocument& d) { return contents.push_back(d.content), true; }, true);
  EXPECT_EQ(contents, (std::vector<std::string>{page, random, "hi"}));
  QelStoreSummary sum = store.summary();
  EXPECT_EQ(sum.bytes, page.size() + random.size() + 2);
  EXPECT_LT(sum.storedBytes, random.size() + page.size() / 10);
  // The same content again is unchanged, compressed or not.
  EXPECT_EQ(store.put(doc("u:page", page)).outcome, QelPutOutcome::unchanged);

  runSql(
      path,
      ("UPDATE documents SET content = x'28b52ffd0000' WHERE id = " + std::to_string(a)).c_str());
  try {
    store.get(a);
    ADD_FAILURE() << "read";
  } catch (const QelExcStoreError& e) {
    EXPECT_TRUE(e.damaged());
    EXPECT_NE(std::string(e.text()).find("document " + std::to_string(a) + " is damaged"),
              std::string::npos)
        << e.text();
  }
}

// A store written in format 1 (content raw, no stamps) opens, reads as it
// was, and its documents are compressed as they change; a store of a newer
// format is refused with one clear line.
TEST_F(StoreFixture, AStoreOfTheOldFormatIsReadAndConvertedAsItsDocumentsChange) {
  qelMakeFolders(qelParentFolder(path));
  const std::string big(20000, 'x');
  runSql(path, R"sql(
    PRAGMA application_id = 1363496004;
    PRAGMA user_version = 1;
    CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL UNIQUE);
    CREATE TABLE documents(id INTEGER PRIMARY KEY REFERENCES urls(id),
      content_type TEXT NOT NULL, content BLOB NOT NULL, hash BLOB NOT NULL,
      fetched INTEGER NOT NULL, modified INTEGER NOT NULL, source TEXT NOT NULL);
    CREATE INDEX documents_source ON documents(source);
    CREATE TABLE announcements(id INTEGER PRIMARY KEY, kind INTEGER NOT NULL,
      mark INTEGER NOT NULL);
    INSERT INTO urls(url) VALUES('u:old'), ('u:other');
  )sql");
  // Its rows as the old program wrote them, hashes included.
  for (const auto& [id, content] : {std::pair<int, std::string>{1, big}, {2, "small"}}) {
    const QelContentHash h = QelContentHash::of(content);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO documents VALUES(?1, 'text/plain', ?2, ?3, 5, 4, '/src')",
                       -1, &s, nullptr);
    sqlite3_bind_int(s, 1, id);
    sqlite3_bind_blob(s, 2, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 3, h.bytes.data(), static_cast<int>(h.bytes.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  {
    QelDocumentStore store(path, QelDocumentStore::openExisting);
    EXPECT_EQ(userVersion(path), 2);
    std::optional<QelDocument> old = store.getByUrl("u:old");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->content, big);
    EXPECT_EQ(old->storedBytes, big.size());
    EXPECT_EQ(old->fileSize, -1);  // no stamp: the next crawl reads it
    EXPECT_EQ(store.summary().bytes, big.size() + 5);
    EXPECT_EQ(store.put(doc("u:old", big)).outcome, QelPutOutcome::unchanged);
    QelPutResult changed = store.put(doc("u:old", big + "y"));
    EXPECT_EQ(changed.outcome, QelPutOutcome::changed);
    EXPECT_EQ(changed.id, 1);
    EXPECT_EQ(store.get(1)->content, big + "y");
    EXPECT_LT(store.get(1)->storedBytes, 1000u);
    EXPECT_EQ(store.get(2)->content, "small");
    EXPECT_EQ(store.put(doc("u:new", "three")).id, 3);
  }
  runSql(path, "PRAGMA user_version = 3");
  try {
    QelDocumentStore store(path, QelDocumentStore::openExisting);
    ADD_FAILURE() << "opened";
  } catch (const QelExcStoreError& e) {
    EXPECT_FALSE(e.damaged());
    EXPECT_NE(std::string(e.text()).find("format 3 is newer than this program's (2)"),
              std::string::npos)
        << e.text();
  }
}
