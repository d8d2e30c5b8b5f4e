// SPDX-License-Identifier: GPL-2.0-or-later
// QelDocumentStore on SQLite: the schema, the statements prepared once, and
// the mapping of the library's errors to one line naming the file.
#include "store/QelDocumentStore.h"

#include <sqlite3.h>
#include <zstd.h>

#include <chrono>
#include <filesystem>

#include "kernel/config/QelHome.h"
#include "kernel/os/QelFile.h"
#include "store/QelStoreVfs.h"
#include "wire/QelCollectorRecord.h"

namespace {

// "QELD" in PRAGMA application_id: tells our store from other databases.
constexpr int kApplicationId = 0x51454C44;
// Format 1: content raw, no file stamps, no titles. Format 2: the columns
// below from `title` on; content zstd-compressed when that makes it smaller.
// A store of format 1 is brought to 2 when opened (new columns with
// defaults that read as format 1 did); its documents are compressed as they
// change.
constexpr int kSchemaVersion = 2;
// Milliseconds of busy wait: 30000 is 30 s, given to sqlite3_busy_timeout and also used as the cap
// of the journal-mode retry loop, which waits 20 ms per pass, so about 1500 passes.
constexpr int kBusyMillis = 30000;
// How content is kept (the compression column).
constexpr int kRaw = 0;
// The only values of the compression column that rowToDocument accepts are kRaw and kZstd; any
// other value is reported as a damaged document.
constexpr int kZstd = 1;
// zstd's level 1: about 3x smaller HTML at several hundred MB/s, so the
// crawl writes fewer bytes than it would raw. Smaller content stays raw.
constexpr int kCompressionLevel = 1;
// compress does not even try below this size: a 63-byte document is stored raw with compression 0,
// while a 64-byte one is tried.
constexpr std::size_t kCompressFromBytes = 64;
// No document is larger (the crawler's limit is far below): a larger raw
// size is damage, not a reason to allocate.
constexpr std::uint64_t kMaxRawBytes = 1ull << 31;

// Run in a single exec on a new file under BEGIN IMMEDIATE. A document's id is its URL's id, so a
// removed document leaves its urls row and the URL keeps its id. AUTOINCREMENT keeps SQLite from
// handing out a rowid that was used before. The announcements table has one row per id, so
// repeated changes to an id merge into one pending announcement.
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
  source TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  compression INTEGER NOT NULL DEFAULT 0,
  raw_size INTEGER NOT NULL DEFAULT 0,
  file_size INTEGER NOT NULL DEFAULT -1,
  changed INTEGER NOT NULL DEFAULT 0,
  inode INTEGER NOT NULL DEFAULT 0);
CREATE INDEX documents_source ON documents(source);
CREATE TABLE announcements(
  id INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  mark INTEGER NOT NULL);
)sql";

// Format 1 to 2: constant defaults, so SQLite changes only the schema, not
// the rows.
const char* const kUpgrade1To2 = R"sql(
ALTER TABLE documents ADD COLUMN title TEXT NOT NULL DEFAULT '';
ALTER TABLE documents ADD COLUMN compression INTEGER NOT NULL DEFAULT 0;
ALTER TABLE documents ADD COLUMN raw_size INTEGER NOT NULL DEFAULT 0;
ALTER TABLE documents ADD COLUMN file_size INTEGER NOT NULL DEFAULT -1;
ALTER TABLE documents ADD COLUMN changed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE documents ADD COLUMN inode INTEGER NOT NULL DEFAULT 0;
)sql";

// Extended codes carry the primary code in their low 8 bits, so SQLITE_CORRUPT_VTAB counts as
// SQLITE_CORRUPT. Only "not a database" and "corrupt" mark a failure as damage; busy, I/O or
// full-disk errors do not.
bool isDamage(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// One prepared statement, reset and unbound by every use's guard.
class Statement {
 public:
  // Reports the prepare result through `rc` rather than throwing, so the caller can turn it into
  // fail() with the connection's own message. On failure stmt_ is null, and finalizing null does
  // nothing.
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

// Scope guard for one run of a Statement. Resetting ends the read or write the statement holds,
// even when a caller throws in mid-iteration. Clearing the bindings drops the SQLITE_STATIC
// pointers into the caller's strings, so none outlives the run.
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

// Wall-clock nanoseconds since the Unix epoch, used as the fetch stamp when a document brings
// none.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the column as a blob, so binary hashes and embedded NUL bytes survive. A NULL column gives
// an empty string: for example the hash when the LEFT JOIN found no document, or the content when
// forEach runs without content.
std::string text(sqlite3_stmt* s, int column) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, column));
  int n = sqlite3_column_bytes(s, column);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// The message reads "document store <path>: <reason>", and the error code is chosen by `damaged`.
// The bare reason is kept for reason().
QelExcStoreError::QelExcStoreError(const std::string& path, const std::string& reason, bool damaged)
    : QelExcFatal("Store", damaged ? kErrStoreDamaged : kErrStore,
                  QelString("document store " + path + ": " + reason)),
      reason_(reason),
      damaged_(damaged) {}

// The columns of a whole document, in the order rowToDocument reads them.
#define QEL_DOC_COLUMNS                                                               \
  "d.id, u.url, d.content_type, d.content, d.hash, d.fetched, d.modified, d.source, " \
  "d.title, d.compression, d.raw_size, d.file_size, d.changed, d.inode, length(d.content) "

// X-macro listing every prepared statement as (name, SQL). It is expanded once to declare the
// Statements fields and once in the constructor to prepare them, so a new statement needs only an
// entry here. announce is an upsert: it keeps the larger kind and draws a fresh random mark, so an
// acknowledgement carrying the old mark no longer deletes it. all pages by id, 256 rows at a time,
// and returns NULL content when ?1 is false. In summary, raw rows count length(content) and
// compressed rows count raw_size.
#define QEL_STORE_STATEMENTS(X)                                                               \
  X(urlOf,                                                                                    \
    "SELECT u.id, d.hash IS NOT NULL, d.hash, d.file_size, d.modified, d.changed, d.inode, "  \
    "d.fetched, d.title, d.content_type FROM urls u LEFT JOIN documents d ON d.id = u.id "    \
    "WHERE u.url = ?1")                                                                       \
  X(addUrl, "INSERT INTO urls(url) VALUES(?1)")                                               \
  X(putDoc,                                                                                   \
    "INSERT OR REPLACE INTO documents(id, content_type, content, hash, fetched, modified, "   \
    "source, title, compression, raw_size, file_size, changed, inode) "                       \
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)")                         \
  X(restamp,                                                                                  \
    "UPDATE documents SET fetched = ?2, modified = ?3, file_size = ?4, changed = ?5, "        \
    "inode = ?6, source = ?7 WHERE id = ?1")                                                  \
  X(removeDoc, "DELETE FROM documents WHERE id = ?1")                                         \
  X(announce,                                                                                 \
    "INSERT INTO announcements(id, kind, mark) VALUES(?1, ?2, random()) "                     \
    "ON CONFLICT(id) DO UPDATE SET kind = max(kind, excluded.kind), "                         \
    "mark = excluded.mark")                                                                   \
  X(getById,                                                                                  \
    "SELECT " QEL_DOC_COLUMNS "FROM documents d JOIN urls u ON u.id = d.id WHERE d.id = ?1")  \
  X(getByUrl,                                                                                 \
    "SELECT " QEL_DOC_COLUMNS "FROM documents d JOIN urls u ON u.id = d.id WHERE u.url = ?1") \
  X(all,                                                                                      \
    "SELECT d.id, u.url, d.content_type, CASE WHEN ?1 THEN d.content ELSE NULL END, "         \
    "d.hash, d.fetched, d.modified, d.source, d.title, d.compression, d.raw_size, "           \
    "d.file_size, d.changed, d.inode, length(d.content) FROM documents d "                    \
    "JOIN urls u ON u.id = d.id WHERE d.id > ?2 ORDER BY d.id LIMIT 256")                     \
  X(fromSource,                                                                               \
    "SELECT d.id, u.url, d.fetched, d.modified, d.file_size, d.changed, d.inode "             \
    "FROM documents d JOIN urls u ON u.id = d.id WHERE d.source = ?1")                        \
  X(waiting, "SELECT id, kind, mark FROM announcements ORDER BY id LIMIT ?1")                 \
  X(announced, "DELETE FROM announcements WHERE id = ?1 AND mark = ?2")                       \
  X(summary,                                                                                  \
    "SELECT count(*), coalesce(sum(CASE WHEN compression = 0 THEN length(content) "           \
    "ELSE raw_size END), 0), coalesce(max(fetched), 0), "                                     \
    "(SELECT count(*) FROM announcements), coalesce(sum(length(content)), 0) FROM documents")

// The zstd contexts of one store, made once and used for every document.
struct QelDocumentStore::Codec {
  // Deleters, so the unique_ptrs free the contexts with zstd's own functions.
  struct FreeC {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  struct FreeD {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
  };
  // ZSTD_createCCtx or ZSTD_createDCtx can return null; the constructor checks both contexts right
  // after making the Codec.
  std::unique_ptr<ZSTD_CCtx, FreeC> compress{ZSTD_createCCtx()};
  std::unique_ptr<ZSTD_DCtx, FreeD> decompress{ZSTD_createDCtx()};
  // Output of compress, reused from put to put. put binds it with SQLITE_STATIC, so it must not
  // change until the putDoc step has run.
  std::string buffer;
};

// One unique_ptr per X-macro entry. They are destroyed before the connection is closed, both in
// the destructor and in the constructor's failure path.
struct QelDocumentStore::Statements {
#define QEL_DECLARE(name, sql) std::unique_ptr<Statement> name;
  QEL_STORE_STATEMENTS(QEL_DECLARE)
#undef QEL_DECLARE
};

// The name is checked before any path is built. On failure the "path" in the error is a phrase,
// giving a message such as: document store of webspace "x": the webspace name <problem>.
std::string QelDocumentStore::pathFor(const std::string& webspace) {
  const std::string problem = qelFolderNameProblem(webspace);
  if (!problem.empty()) {
    throw QelExcStoreError("of webspace \"" + webspace + "\"", "the webspace name " + problem,
                           false);
  }
  return qelHomePath("webspace/" + webspace + "/documents.db");
}

// Takes the code and message of the connection's latest error. A non-empty `what` is put in front,
// so "add u" and "database is locked" become "add u: database is locked". The error is marked as
// damage only through isDamage.
void QelDocumentStore::fail(const std::string& what) {
  int rc = sqlite3_extended_errcode(db_);
  std::string reason = sqlite3_errmsg(db_);
  if (!what.empty()) reason = what + ": " + reason;
  throw QelExcStoreError(path_, reason, isDamage(rc));
}

// Uses a one-off statement that is not kept. The statement is finalized before fail() so that it
// cannot leak, and a query that yields no row counts as a failure.
int QelDocumentStore::readInt(const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail("");
  int rc = sqlite3_step(s);
  // The column is read before finalize, because column values are invalid once the statement is
  // finalized.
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
    // Each pass prepares the statement again, since it is finalized before any retry or sleep.
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &s, nullptr) != SQLITE_OK) fail("");
    int rc = sqlite3_step(s);
    bool wal = rc == SQLITE_ROW && text(s, 0) == "wal";
    sqlite3_finalize(s);
    // A busy answer while reading the mode falls through to the timed wait below; every other
    // error is thrown at once.
    if (rc != SQLITE_ROW && (rc & 0xff) != SQLITE_BUSY) fail("journal mode");
    if (wal) return;
    if (rc == SQLITE_ROW) {
      rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) continue;  // read it back
      if ((rc & 0xff) != SQLITE_BUSY) fail("journal mode");
    }
    // `waited` grows by 20 on each pass, so the loop gives up after roughly 30 s of busy answers.
    if (waited >= kBusyMillis) fail("journal mode");
    sqlite3_sleep(20);
  }
}

void QelDocumentStore::upgrade() {
  // This first check runs without a lock, so opening a current store costs no write lock.
  int version = readInt("PRAGMA user_version");
  if (version == kSchemaVersion) return;
  // A newer format is refused but not marked as damage: the file is sound, and this program is
  // just too old for it.
  if (version > kSchemaVersion) {
    throw QelExcStoreError(path_,
                           "format " + std::to_string(version) + " is newer than this program's (" +
                               std::to_string(kSchemaVersion) + "): use a newer version",
                           false);
  }
  // Under the write lock, so that two openers never both upgrade.
  exec("BEGIN IMMEDIATE");
  try {
    // Read again under the write lock, because another opener may have upgraded the file since the
    // first read.
    version = readInt("PRAGMA user_version");
    // exec runs every statement in the string, so all six ALTERs happen inside this transaction.
    if (version == 1) exec(kUpgrade1To2);
    if (version < kSchemaVersion) {
      exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// sqlite3_exec runs every statement in the string, which is how kSchema and kUpgrade1To2 go
// through in one call.
void QelDocumentStore::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("");
}

QelDocumentStore::QelDocumentStore(const std::string& path, Mode mode) : path_(path) {
  if (mode == openOrCreate) {
    // Only a collector makes the folder. A reader first checks that the file exists, which gives a
    // clear message instead of SQLite's error for an opening without CREATE.
    qelMakeFolders(qelParentFolder(path));
  } else if (!qelFileExists(path)) {
    throw QelExcStoreError(path, "there is none (no collector stored a document yet)", false);
  }
  // NOMUTEX leaves out SQLite's per-connection locking, which fits one thread using the object at
  // a time. EXRESCODE makes the codes carry the detail that isDamage masks off.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (mode == openOrCreate) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, qelStoreVfsName());
  try {
    if (rc != SQLITE_OK) {
      // When SQLite could not even allocate a handle there is no connection to ask, so the message
      // comes from the code alone.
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
      // An id of 0 with 3 tables is another program's database and is refused as damage. An id of
      // 0 with no tables is a new, empty file and goes on to be made.
      if (appId != kApplicationId && (appId != 0 || tables != 0)) {
        throw QelExcStoreError(path, "not a document store (a database of something else)", true);
      }
      // New, or made by another collector right now: decided under the
      // write lock, so that two collectors never both make it.
      exec("PRAGMA page_size = 65536");
      exec("BEGIN IMMEDIATE");
      // Checked again under the write lock. If another collector made the schema in the meantime,
      // nothing is created twice.
      if (readInt("PRAGMA application_id") != kApplicationId) {
        exec(kSchema);
        exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str());
        exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
      }
      exec("COMMIT");
    }
    // On a freshly made file user_version is already current, so upgrade returns at its first
    // check.
    upgrade();
    useWriteAheadLog();
    // synchronous is a setting of the connection rather than of the file, so every opener sets it.
    exec("PRAGMA synchronous = FULL");
    codec_ = std::make_unique<Codec>();
    if (!codec_->compress || !codec_->decompress) {
      throw QelExcStoreError(path, "no memory for the compression contexts", false);
    }
    // Statements are prepared last because preparing one fails when a table it names does not
    // exist yet.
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

bool QelDocumentStore::compress(const std::string& raw) {
  if (!compression_ || raw.size() < kCompressFromBytes) return false;
  // The buffer is sized to zstd's worst case, so the output always fits.
  codec_->buffer.resize(ZSTD_compressBound(raw.size()));
  const std::size_t n =
      ZSTD_compressCCtx(codec_->compress.get(), codec_->buffer.data(), codec_->buffer.size(),
                        raw.data(), raw.size(), kCompressionLevel);
  // Content is kept raw unless compression makes it strictly smaller: 100 bytes that compress to
  // 100 stay raw.
  if (ZSTD_isError(n) || n >= raw.size()) return false;  // kept raw
  // Trimmed to the compressed size, so put binds exactly `n` bytes.
  codec_->buffer.resize(n);
  return true;
}

void QelDocumentStore::decompress(QelDocument& d, std::int64_t rawSize) {
  // raw_size comes from the row. A negative value, such as the column's default of -1, or one
  // above 2 GiB is reported as damage before anything is allocated.
  if (rawSize < 0 || static_cast<std::uint64_t>(rawSize) > kMaxRawBytes) {
    throw QelExcStoreError(path_,
                           "document " + std::to_string(d.id) + " is damaged (raw size " +
                               std::to_string(rawSize) + ")",
                           true);
  }
  // Exactly raw_size bytes are allocated. zstd fails when the output does not fit, and a shorter
  // output is caught below, so both a wrong raw_size and a truncated frame count as damage.
  std::string raw(static_cast<std::size_t>(rawSize), '\0');
  const std::size_t n = ZSTD_decompressDCtx(codec_->decompress.get(), raw.data(), raw.size(),
                                            d.content.data(), d.content.size());
  if (ZSTD_isError(n) || n != raw.size()) {
    throw QelExcStoreError(path_,
                           "document " + std::to_string(d.id) + " is damaged (" +
                               (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "short content") + ")",
                           true);
  }
  // storedBytes keeps the compressed length, while content now holds the raw bytes.
  d.content = std::move(raw);
}

QelDocumentStore::~QelDocumentStore() {
  // Statements are finalized before the close, so the connection is closed with none of them
  // pending.
  statements_.reset();
  sqlite3_close_v2(db_);
}

QelDocumentStore::Transaction::Transaction(QelDocumentStore& store) : store_(store) {
  // BEGIN IMMEDIATE takes the write lock at the start, waiting up to the busy timeout, so the
  // writes inside do not meet a busy error halfway. If it throws, no object exists and nothing is
  // rolled back.
  store_.exec("BEGIN IMMEDIATE");
}

QelDocumentStore::Transaction::~Transaction() {
  // Reached without commit, for example when put throws inside the transaction, and then
  // everything written since BEGIN is undone.
  if (open_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void QelDocumentStore::Transaction::commit() {
  if (sqlite3_exec(store_.db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A failed COMMIT may leave the transaction open: roll it back, then say why.
    int rc = sqlite3_extended_errcode(store_.db_);
    std::string reason = sqlite3_errmsg(store_.db_);
    // Rollback runs only when a transaction is still open; a nonzero autocommit means SQLite
    // already ended it.
    if (!sqlite3_get_autocommit(store_.db_)) {
      sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // Cleared, so the destructor does not roll back a second time.
    open_ = false;
    throw QelExcStoreError(store_.path_, "commit: " + reason, isDamage(rc));
  }
  open_ = false;
}

void QelDocumentStore::announce(std::int32_t id, int kind) {
  // Also runs inside any open Transaction, so the announcement is kept or lost together with the
  // write it reports.
  Use a(*statements_->announce);
  sqlite3_bind_int(*a, 1, id);
  sqlite3_bind_int(*a, 2, kind);
  if (sqlite3_step(*a) != SQLITE_DONE) fail("announce");
}

QelPutResult QelDocumentStore::put(const QelDocument& doc) {
  // The URL is checked before anything is read or written.
  if (doc.url.empty() || doc.url.size() > kMaxUrlBytes) {
    throw QelExcStoreError(path_,
                           "a URL must have 1 to " + std::to_string(kMaxUrlBytes) + " bytes (" +
                               std::to_string(doc.url.size()) + " given)",
                           false);
  }
  // The hash covers the raw content, so comparisons do not depend on whether the content is stored
  // compressed.
  const QelContentHash hash = QelContentHash::of(doc.content);
  const std::int64_t fetched = doc.fetchedNs ? doc.fetchedNs : nowNs();
  QelPutResult result;
  bool known = false, stored = false, restamp = false;
  {
    Use u(*statements_->urlOf);
    sqlite3_bind_text(*u, 1, doc.url.data(), static_cast<int>(doc.url.size()), SQLITE_STATIC);
    int rc = sqlite3_step(*u);
    // A row means the URL already has an id. `stored` says whether a document row is still
    // attached to it, since a removed document leaves its URL.
    if (rc == SQLITE_ROW) {
      known = true;
      result.id = static_cast<std::int32_t>(sqlite3_column_int64(*u, 0));
      stored = sqlite3_column_int(*u, 1) != 0;
      bool ok = false;
      // Content counts as unchanged only when the stored hash parses and is equal, and the title
      // and content type are equal too.
      if (stored && QelContentHash::fromBytes(text(*u, 2), &ok) == hash && ok &&
          text(*u, 8) == doc.title && text(*u, 9) == doc.contentType) {
        // The same content: only a new stamp of its file is kept (or one
        // that was racy), so that the next crawl need not read it.
        QelDocument was;
        was.fileSize = sqlite3_column_int64(*u, 3);
        was.modifiedNs = sqlite3_column_int64(*u, 4);
        was.changedNs = sqlite3_column_int64(*u, 5);
        was.inode = static_cast<std::uint64_t>(sqlite3_column_int64(*u, 6));
        was.fetchedNs = sqlite3_column_int64(*u, 7);
        // A restamp happens only when the caller gives a file stamp (fileSize 0 or more) and
        // sameFile says it differs from the stored one.
        restamp = doc.fileSize >= 0 &&
                  !was.sameFile(doc.fileSize, doc.modifiedNs, doc.changedNs, doc.inode);
        // Nothing is written: the outcome stays unchanged and no announcement is made.
        if (!restamp) return result;
      }
    } else if (rc != SQLITE_DONE) {
      fail("look up " + doc.url);
    }
  }
  // Only the stamp and the source are updated, not the content. There is no announcement, and the
  // outcome stays unchanged.
  if (restamp) {
    Use r(*statements_->restamp);
    sqlite3_bind_int(*r, 1, result.id);
    sqlite3_bind_int64(*r, 2, fetched);
    sqlite3_bind_int64(*r, 3, doc.modifiedNs);
    sqlite3_bind_int64(*r, 4, doc.fileSize);
    sqlite3_bind_int64(*r, 5, doc.changedNs);
    sqlite3_bind_int64(*r, 6, static_cast<sqlite3_int64>(doc.inode));
    sqlite3_bind_text(*r, 7, doc.source.data(), static_cast<int>(doc.source.size()), SQLITE_STATIC);
    if (sqlite3_step(*r) != SQLITE_DONE) fail("store the stamp of " + doc.url);
    return result;
  }
  // For a new URL the new urls row's rowid becomes the document's id.
  if (!known) {
    Use a(*statements_->addUrl);
    sqlite3_bind_text(*a, 1, doc.url.data(), static_cast<int>(doc.url.size()), SQLITE_STATIC);
    if (sqlite3_step(*a) != SQLITE_DONE) fail("add " + doc.url);
    sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
    // Ids are 32-bit in the interface, so a rowid past INT32_MAX cannot be handed out.
    if (id > INT32_MAX) {
      throw QelExcStoreError(path_, "no document id is left (every 32-bit id was given)", false);
    }
    result.id = static_cast<std::int32_t>(id);
  }
  {
    const bool compressed = compress(doc.content);
    // A reference to the codec buffer or to the caller's content; either one outlives the putDoc
    // step that uses it.
    const std::string& bytes = compressed ? codec_->buffer : doc.content;
    Use p(*statements_->putDoc);
    sqlite3_bind_int(*p, 1, result.id);
    sqlite3_bind_text(*p, 2, doc.contentType.data(), static_cast<int>(doc.contentType.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob64(*p, 3, bytes.data(), bytes.size(), SQLITE_STATIC);
    sqlite3_bind_blob(*p, 4, hash.bytes.data(), static_cast<int>(hash.bytes.size()), SQLITE_STATIC);
    sqlite3_bind_int64(*p, 5, fetched);
    sqlite3_bind_int64(*p, 6, doc.modifiedNs);
    sqlite3_bind_text(*p, 7, doc.source.data(), static_cast<int>(doc.source.size()), SQLITE_STATIC);
    sqlite3_bind_text(*p, 8, doc.title.data(), static_cast<int>(doc.title.size()), SQLITE_STATIC);
    sqlite3_bind_int(*p, 9, compressed ? kZstd : kRaw);
    // The raw length is stored even for raw rows, but summary reads it only for compressed ones.
    sqlite3_bind_int64(*p, 10, static_cast<sqlite3_int64>(doc.content.size()));
    sqlite3_bind_int64(*p, 11, doc.fileSize);
    sqlite3_bind_int64(*p, 12, doc.changedNs);
    sqlite3_bind_int64(*p, 13, static_cast<sqlite3_int64>(doc.inode));
    if (sqlite3_step(*p) != SQLITE_DONE) fail("store " + doc.url);
  }
  // A URL whose document had been removed has `stored` false, so putting it again counts as added
  // and announced as new.
  result.outcome = stored ? QelPutOutcome::changed : QelPutOutcome::added;
  announce(result.id, stored ? kKindChanged : kKindNew);
  return result;
}

bool QelDocumentStore::remove(std::int32_t id) {
  {
    Use r(*statements_->removeDoc);
    sqlite3_bind_int(*r, 1, id);
    if (sqlite3_step(*r) != SQLITE_DONE) fail("remove document " + std::to_string(id));
  }
  // The count of rows changed by the DELETE that just ran. A count of 0 means no document had this
  // id, and then nothing is announced.
  if (sqlite3_changes(db_) == 0) return false;
  announce(id, kKindChanged);
  return true;
}

// Reads columns in the order of QEL_DOC_COLUMNS, which both get variants and the all statement
// follow.
QelDocument QelDocumentStore::rowToDocument(sqlite3_stmt* s) {
  QelDocument d;
  d.id = static_cast<std::int32_t>(sqlite3_column_int64(s, 0));
  d.url = text(s, 1);
  d.contentType = text(s, 2);
  d.content = text(s, 3);
  bool ok = false;
  // A malformed stored hash is taken as whatever fromBytes gives; the parse result is not checked
  // here.
  d.hash = QelContentHash::fromBytes(text(s, 4), &ok);
  d.fetchedNs = sqlite3_column_int64(s, 5);
  d.modifiedNs = sqlite3_column_int64(s, 6);
  d.source = text(s, 7);
  d.title = text(s, 8);
  const int compression = sqlite3_column_int(s, 9);
  d.fileSize = sqlite3_column_int64(s, 11);
  d.changedNs = sqlite3_column_int64(s, 12);
  d.inode = static_cast<std::uint64_t>(sqlite3_column_int64(s, 13));
  // Uses length(d.content), which is computed even when forEach leaves the content out, so the
  // stored size is known either way.
  d.storedBytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 14));
  if (compression == kZstd) {
    // Only content that was actually read is decompressed. Without content the column is NULL,
    // d.content stays empty, and raw_size is not checked.
    if (sqlite3_column_type(s, 3) != SQLITE_NULL) decompress(d, sqlite3_column_int64(s, 10));
  } else if (compression != kRaw) {
    throw QelExcStoreError(path_,
                           "document " + std::to_string(d.id) + " has an unknown compression (" +
                               std::to_string(compression) + ")",
                           true);
  }
  return d;
}

std::optional<QelDocument> QelDocumentStore::get(std::int32_t id) {
  Use g(*statements_->getById);
  sqlite3_bind_int(*g, 1, id);
  int rc = sqlite3_step(*g);
  // The document is built before the Use guard resets the statement.
  if (rc == SQLITE_ROW) return rowToDocument(*g);
  if (rc != SQLITE_DONE) fail("read document " + std::to_string(id));
  return std::nullopt;
}

// Same as get, but found by URL; a URL whose document was removed gives nullopt.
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
    // An empty page means no id is larger than `after`, so the walk is over.
    if (page.empty()) return;
    for (const QelDocument& d : page) {
      if (!visit(d)) return;
    }
    // The next page starts after the last id read. For ids 1 to 300, the pages are 1–256 and then
    // 257–300, and the third page is empty.
    after = page.back().id;
  }
}

// No content and no hash, just enough to decide whether a file needs to be read again. source is
// copied from the argument rather than read from the row.
std::vector<QelDocument> QelDocumentStore::fromSource(const std::string& source) {
  std::vector<QelDocument> out;
  Use f(*statements_->fromSource);
  sqlite3_bind_text(*f, 1, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
  int rc;
  while ((rc = sqlite3_step(*f)) == SQLITE_ROW) {
    QelDocument d;
    d.id = static_cast<std::int32_t>(sqlite3_column_int64(*f, 0));
    d.url = text(*f, 1);
    d.fetchedNs = sqlite3_column_int64(*f, 2);
    d.modifiedNs = sqlite3_column_int64(*f, 3);
    d.fileSize = sqlite3_column_int64(*f, 4);
    d.changedNs = sqlite3_column_int64(*f, 5);
    d.inode = static_cast<std::uint64_t>(sqlite3_column_int64(*f, 6));
    d.source = source;
    out.push_back(std::move(d));
  }
  if (rc != SQLITE_DONE) fail("read the documents of " + source);
  return out;
}

std::vector<QelAnnouncement> QelDocumentStore::waiting(std::size_t limit) {
  std::vector<QelAnnouncement> out;
  Use w(*statements_->waiting);
  // Ordered by id rather than by creation time. `limit` is bound as a 64-bit integer.
  sqlite3_bind_int64(*w, 1, static_cast<sqlite3_int64>(limit));
  int rc;
  while ((rc = sqlite3_step(*w)) == SQLITE_ROW) {
    out.push_back({static_cast<std::int32_t>(sqlite3_column_int64(*w, 0)),
                   sqlite3_column_int(*w, 1), sqlite3_column_int64(*w, 2)});
  }
  if (rc != SQLITE_DONE) fail("read the announcements");
  return out;
}

// Each delete matches on id and mark. An announcement made again after it was read has a fresh
// mark and is not deleted. Outside a Transaction, each delete is its own transaction.
void QelDocumentStore::announced(const std::vector<QelAnnouncement>& done) {
  for (const QelAnnouncement& a : done) {
    Use d(*statements_->announced);
    sqlite3_bind_int(*d, 1, a.id);
    sqlite3_bind_int64(*d, 2, a.mark);
    if (sqlite3_step(*d) != SQLITE_DONE) fail("take announcements off");
  }
}

// An aggregate query always returns one row, and coalesce gives 0 on an empty store. For example,
// a raw 50-byte document plus one compressed from 3000 to 1000 bytes gives bytes 3050 and
// storedBytes 1050.
QelStoreSummary QelDocumentStore::summary() {
  Use s(*statements_->summary);
  if (sqlite3_step(*s) != SQLITE_ROW) fail("count the documents");
  QelStoreSummary r;
  r.documents = static_cast<std::uint64_t>(sqlite3_column_int64(*s, 0));
  r.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(*s, 1));
  r.newestFetchNs = sqlite3_column_int64(*s, 2);
  r.waiting = static_cast<std::uint64_t>(sqlite3_column_int64(*s, 3));
  r.storedBytes = static_cast<std::uint64_t>(sqlite3_column_int64(*s, 4));
  return r;
}
