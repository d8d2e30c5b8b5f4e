// QelDocumentStore on SQLite: the schema, the statements prepared once, and
// the mapping of the library's errors to one line naming the file.
#include "store/QelDocumentStore.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "kernel/config/QelHome.h"
#include "kernel/os/QelFile.h"
#include "store/QelStoreVfs.h"

namespace {

// "QELD" in PRAGMA application_id: tells our store from other databases.
constexpr int kApplicationId = 0x51454C44;
constexpr int kSchemaVersion = 1;
constexpr int kBusyMillis = 30000;

const char* const kSchema = R"sql(
CREATE TABLE urls(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  url TEXT NOT NULL UNIQUE);
CREATE TABLE documents(
  id INTEGER PRIMARY KEY REFERENCES urls(id),
  content_type TEXT NOT NULL,
  content BLOB NOT NULL,
  hash BLOB NOT NULL,
  fetched INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  source TEXT NOT NULL);
CREATE INDEX documents_source ON documents(source);
CREATE TABLE announcements(
  id INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  mark INTEGER NOT NULL);
)sql";

bool isDamage(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// One prepared statement, reset and unbound by every use's guard.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, int& rc) {
    rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Use {
 public:
  explicit Use(const Statement& s) : stmt_(s.get()) {}
  ~Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator*() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string text(sqlite3_stmt* s, int column) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, column));
  int n = sqlite3_column_bytes(s, column);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

QelExcStoreError::QelExcStoreError(const std::string& path, const std::string& reason, bool damaged)
    : QelExcFatal("Store", damaged ? kErrStoreDamaged : kErrStore,
                  QelString("document store " + path + ": " + reason)),
      reason_(reason),
      damaged_(damaged) {}

#define QEL_STORE_STATEMENTS(X)                                                            \
  X(urlOf,                                                                                 \
    "SELECT u.id, d.hash IS NOT NULL, d.hash FROM urls u LEFT JOIN documents d "           \
    "ON d.id = u.id WHERE u.url = ?1")                                                     \
  X(addUrl, "INSERT INTO urls(url) VALUES(?1)")                                            \
  X(putDoc,                                                                                \
    "INSERT OR REPLACE INTO documents(id, content_type, content, hash, fetched, "          \
    "modified, source) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")                                \
  X(removeDoc, "DELETE FROM documents WHERE id = ?1")                                      \
  X(announce,                                                                              \
    "INSERT INTO announcements(id, kind, mark) VALUES(?1, ?2, random()) "                  \
    "ON CONFLICT(id) DO UPDATE SET kind = max(kind, excluded.kind), "                      \
    "mark = excluded.mark")                                                                \
  X(getById,                                                                               \
    "SELECT d.id, u.url, d.content_type, d.content, d.hash, d.fetched, d.modified, "       \
    "d.source FROM documents d JOIN urls u ON u.id = d.id WHERE d.id = ?1")                \
  X(getByUrl,                                                                              \
    "SELECT d.id, u.url, d.content_type, d.content, d.hash, d.fetched, d.modified, "       \
    "d.source FROM documents d JOIN urls u ON u.id = d.id WHERE u.url = ?1")               \
  X(all,                                                                                   \
    "SELECT d.id, u.url, d.content_type, CASE WHEN ?1 THEN d.content ELSE NULL END, "      \
    "d.hash, d.fetched, d.modified, d.source FROM documents d JOIN urls u ON u.id = d.id " \
    "WHERE d.id > ?2 ORDER BY d.id LIMIT 256")                                             \
  X(fromSource,                                                                            \
    "SELECT d.id, u.url FROM documents d JOIN urls u ON u.id = d.id "                      \
    "WHERE d.source = ?1")                                                                 \
  X(waiting, "SELECT id, kind, mark FROM announcements ORDER BY id LIMIT ?1")              \
  X(announced, "DELETE FROM announcements WHERE id = ?1 AND mark = ?2")                    \
  X(summary,                                                                               \
    "SELECT count(*), coalesce(sum(length(content)), 0), coalesce(max(fetched), 0), "      \
    "(SELECT count(*) FROM announcements) FROM documents")

struct QelDocumentStore::Statements {
#define QEL_DECLARE(name, sql) std::unique_ptr<Statement> name;
  QEL_STORE_STATEMENTS(QEL_DECLARE)
#undef QEL_DECLARE
};

std::string QelDocumentStore::pathFor(const std::string& webspace) {
  const std::string problem = qelFolderNameProblem(webspace);
  if (!problem.empty()) {
    throw QelExcStoreError("of webspace \"" + webspace + "\"", "the webspace name " + problem,
                           false);
  }
  return qelHomePath("webspace/" + webspace + "/documents.db");
}

void QelDocumentStore::fail(const std::string& what) {
  int rc = sqlite3_extended_errcode(db_);
  std::string reason = sqlite3_errmsg(db_);
  if (!what.empty()) reason = what + ": " + reason;
  throw QelExcStoreError(path_, reason, isDamage(rc));
}

int QelDocumentStore::readInt(const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail("");
  int rc = sqlite3_step(s);
  int value = rc == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) fail("");
  return value;
}

void QelDocumentStore::useWriteAheadLog() {
  // The mode is kept in the file: set once, by whoever opens it first. The
  // switch takes the file's lock without the busy wait, so it is tried again
  // while another collector holds it.
  for (int waited = 0;; waited += 20) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &s, nullptr) != SQLITE_OK) fail("");
    int rc = sqlite3_step(s);
    bool wal = rc == SQLITE_ROW && text(s, 0) == "wal";
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW && (rc & 0xff) != SQLITE_BUSY) fail("journal mode");
    if (wal) return;
    if (rc == SQLITE_ROW) {
      rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) continue;  // read it back
      if ((rc & 0xff) != SQLITE_BUSY) fail("journal mode");
    }
    if (waited >= kBusyMillis) fail("journal mode");
    sqlite3_sleep(20);
  }
}

void QelDocumentStore::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("");
}

QelDocumentStore::QelDocumentStore(const std::string& path, Mode mode) : path_(path) {
  if (mode == openOrCreate) {
    qelMakeFolders(qelParentFolder(path));
  } else if (!qelFileExists(path)) {
    throw QelExcStoreError(path, "there is none (no collector stored a document yet)", false);
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (mode == openOrCreate) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, qelStoreVfsName());
  try {
    if (rc != SQLITE_OK) {
      if (!db_) throw QelExcStoreError(path, sqlite3_errstr(rc), false);
      fail("open");
    }
    sqlite3_busy_timeout(db_, kBusyMillis);
    sqlite3_extended_result_codes(db_, 1);
    // Reading the header tells a damaged file at once.
    if (readInt("PRAGMA application_id") != kApplicationId) {
      // A foreign database is left as it is: both figures from one snapshot.
      exec("BEGIN");
      int appId = readInt("PRAGMA application_id");
      int tables = readInt("SELECT count(*) FROM sqlite_master");
      exec("COMMIT");
      if (appId != kApplicationId && (appId != 0 || tables != 0)) {
        throw QelExcStoreError(path, "not a document store (a database of something else)", true);
      }
      // New, or made by another collector right now: decided under the
      // write lock, so that two collectors never both make it.
      exec("PRAGMA page_size = 65536");
      exec("BEGIN IMMEDIATE");
      if (readInt("PRAGMA application_id") != kApplicationId) {
        exec(kSchema);
        exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str());
        exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
      }
      exec("COMMIT");
    }
    useWriteAheadLog();
    exec("PRAGMA synchronous = FULL");
    statements_ = std::make_unique<Statements>();
#define QEL_PREPARE(name, sql)                                   \
  statements_->name = std::make_unique<Statement>(db_, sql, rc); \
  if (rc != SQLITE_OK) fail("");
    QEL_STORE_STATEMENTS(QEL_PREPARE)
#undef QEL_PREPARE
  } catch (...) {
    statements_.reset();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

QelDocumentStore::~QelDocumentStore() {
  statements_.reset();
  sqlite3_close_v2(db_);
}

QelDocumentStore::Transaction::Transaction(QelDocumentStore& store) : store_(store) {
  store_.exec("BEGIN IMMEDIATE");
}

QelDocumentStore::Transaction::~Transaction() {
  if (open_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void QelDocumentStore::Transaction::commit() {
  if (sqlite3_exec(store_.db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A failed COMMIT may leave the transaction open: roll it back, then say why.
    int rc = sqlite3_extended_errcode(store_.db_);
    std::string reason = sqlite3_errmsg(store_.db_);
    if (!sqlite3_get_autocommit(store_.db_)) {
      sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    open_ = false;
    throw QelExcStoreError(store_.path_, "commit: " + reason, isDamage(rc));
  }
  open_ = false;
}

void QelDocumentStore::announce(std::int32_t id, int kind) {
  Use a(*statements_->announce);
  sqlite3_bind_int(*a, 1, id);
  sqlite3_bind_int(*a, 2, kind);
  if (sqlite3_step(*a) != SQLITE_DONE) fail("announce");
}

QelPutResult QelDocumentStore::put(const QelDocument& doc) {
  if (doc.url.empty() || doc.url.size() > kMaxUrlBytes) {
    throw QelExcStoreError(path_,
                           "a URL must have 1 to " + std::to_string(kMaxUrlBytes) + " bytes (" +
                               std::to_string(doc.url.size()) + " given)",
                           false);
  }
  const QelContentHash hash = QelContentHash::of(doc.content);
  QelPutResult result;
  bool known = false, stored = false;
  {
    Use u(*statements_->urlOf);
    sqlite3_bind_text(*u, 1, doc.url.data(), static_cast<int>(doc.url.size()), SQLITE_STATIC);
    int rc = sqlite3_step(*u);
    if (rc == SQLITE_ROW) {
      known = true;
      result.id = static_cast<std::int32_t>(sqlite3_column_int64(*u, 0));
      stored = sqlite3_column_int(*u, 1) != 0;
      bool ok = false;
      if (stored && QelContentHash::fromBytes(text(*u, 2), &ok) == hash && ok) {
        result.outcome = QelPutOutcome::unchanged;
        return result;
      }
    } else if (rc != SQLITE_DONE) {
      fail("look up " + doc.url);
    }
  }
  if (!known) {
    Use a(*statements_->addUrl);
    sqlite3_bind_text(*a, 1, doc.url.data(), static_cast<int>(doc.url.size()), SQLITE_STATIC);
    if (sqlite3_step(*a) != SQLITE_DONE) fail("add " + doc.url);
    sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
    if (id > INT32_MAX) {
      throw QelExcStoreError(path_, "no document id is left (every 32-bit id was given)", false);
    }
    result.id = static_cast<std::int32_t>(id);
  }
  {
    Use p(*statements_->putDoc);
    sqlite3_bind_int(*p, 1, result.id);
    sqlite3_bind_text(*p, 2, doc.contentType.data(), static_cast<int>(doc.contentType.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob64(*p, 3, doc.content.data(), doc.content.size(), SQLITE_STATIC);
    sqlite3_bind_blob(*p, 4, hash.bytes.data(), static_cast<int>(hash.bytes.size()), SQLITE_STATIC);
    sqlite3_bind_int64(*p, 5, doc.fetchedNs ? doc.fetchedNs : nowNs());
    sqlite3_bind_int64(*p, 6, doc.modifiedNs);
    sqlite3_bind_text(*p, 7, doc.source.data(), static_cast<int>(doc.source.size()), SQLITE_STATIC);
    if (sqlite3_step(*p) != SQLITE_DONE) fail("store " + doc.url);
  }
  result.outcome = stored ? QelPutOutcome::changed : QelPutOutcome::added;
  announce(result.id, stored ? 4 : 3);
  return result;
}

bool QelDocumentStore::remove(std::int32_t id) {
  {
    Use r(*statements_->removeDoc);
    sqlite3_bind_int(*r, 1, id);
    if (sqlite3_step(*r) != SQLITE_DONE) fail("remove document " + std::to_string(id));
  }
  if (sqlite3_changes(db_) == 0) return false;
  announce(id, 4);
  return true;
}

namespace {
QelDocument rowToDocument(sqlite3_stmt* s) {
  QelDocument d;
  d.id = static_cast<std::int32_t>(sqlite3_column_int64(s, 0));
  d.url = text(s, 1);
  d.contentType = text(s, 2);
  d.content = text(s, 3);
  bool ok = false;
  d.hash = QelContentHash::fromBytes(text(s, 4), &ok);
  d.fetchedNs = sqlite3_column_int64(s, 5);
  d.modifiedNs = sqlite3_column_int64(s, 6);
  d.source = text(s, 7);
  return d;
}
}  // namespace

std::optional<QelDocument> QelDocumentStore::get(std::int32_t id) {
  Use g(*statements_->getById);
  sqlite3_bind_int(*g, 1, id);
  int rc = sqlite3_step(*g);
  if (rc == SQLITE_ROW) return rowToDocument(*g);
  if (rc != SQLITE_DONE) fail("read document " + std::to_string(id));
  return std::nullopt;
}

std::optional<QelDocument> QelDocumentStore::getByUrl(const std::string& url) {
  Use g(*statements_->getByUrl);
  sqlite3_bind_text(*g, 1, url.data(), static_cast<int>(url.size()), SQLITE_STATIC);
  int rc = sqlite3_step(*g);
  if (rc == SQLITE_ROW) return rowToDocument(*g);
  if (rc != SQLITE_DONE) fail("read " + url);
  return std::nullopt;
}

void QelDocumentStore::forEach(const std::function<bool(const QelDocument&)>& visit,
                               bool withContent) {
  // In pages of ids, so that no statement stays open while the visitor runs.
  std::int64_t after = 0;
  for (;;) {
    std::vector<QelDocument> page;
    {
      Use a(*statements_->all);
      sqlite3_bind_int(*a, 1, withContent ? 1 : 0);
      sqlite3_bind_int64(*a, 2, after);
      int rc;
      while ((rc = sqlite3_step(*a)) == SQLITE_ROW) page.push_back(rowToDocument(*a));
      if (rc != SQLITE_DONE) fail("read the documents");
    }
    if (page.empty()) return;
    for (const QelDocument& d : page) {
      if (!visit(d)) return;
    }
    after = page.back().id;
  }
}

std::vector<std::pair<std::int32_t, std::string>> QelDocumentStore::fromSource(
    const std::string& source) {
  std::vector<std::pair<std::int32_t, std::string>> out;
  Use f(*statements_->fromSource);
  sqlite3_bind_text(*f, 1, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
  int rc;
  while ((rc = sqlite3_step(*f)) == SQLITE_ROW) {
    out.emplace_back(static_cast<std::int32_t>(sqlite3_column_int64(*f, 0)), text(*f, 1));
  }
  if (rc != SQLITE_DONE) fail("read the documents of " + source);
  return out;
}

std::vector<QelAnnouncement> QelDocumentStore::waiting(std::size_t limit) {
  std::vector<QelAnnouncement> out;
  Use w(*statements_->waiting);
  sqlite3_bind_int64(*w, 1, static_cast<sqlite3_int64>(limit));
  int rc;
  while ((rc = sqlite3_step(*w)) == SQLITE_ROW) {
    out.push_back({static_cast<std::int32_t>(sqlite3_column_int64(*w, 0)),
                   sqlite3_column_int(*w, 1), sqlite3_column_int64(*w, 2)});
  }
  if (rc != SQLITE_DONE) fail("read the announcements");
  return out;
}

void QelDocumentStore::announced(const std::vector<QelAnnouncement>& done) {
  for (const QelAnnouncement& a : done) {
    Use d(*statements_->announced);
    sqlite3_bind_int(*d, 1, a.id);
    sqlite3_bind_int64(*d, 2, a.mark);
    if (sqlite3_step(*d) != SQLITE_DONE) fail("take announcements off");
  }
}

QelStoreSummary QelDocumentStore::summary() {
  Use s(*statements_->summary);
  if (sqlite3_step(*s) != SQLITE_ROW) fail("count the documents");
  QelStoreSummary r;
  r.documents = static_cast<std::uint64_t>(sqlite3_column_int64(*s, 0));
  r.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(*s, 1));
  r.newestFetchNs = sqlite3_column_int64(*s, 2);
  r.waiting = static_cast<std::uint64_t>(sqlite3_column_int64(*s, 3));
  return r;
}
