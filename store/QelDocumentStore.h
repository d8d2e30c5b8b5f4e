// SPDX-License-Identifier: GPL-2.0-or-later
// QelDocumentStore: the documents of one webspace, in one database file
// ($QEL_HOME/webspace/<webspace>/documents.db; SQLite in WAL mode, so a
// reader reads while a collector writes, with full syncs, so a committed
// document survives a power loss as a journalled id does).
//
// Ids: every URL gets an id the first time it is put, kept for that URL for
// good (a URL that is removed and comes back has its old id) and never given
// to another URL. The store also remembers what waits to be announced to
// the indexer: every put that adds or changes a document and every remove
// leaves an announcement in the same transaction; the collector takes them
// off once the indexer acknowledged them, so a crash in between announces
// again (at least once) and loses nothing.
//
// Content is kept zstd-compressed (format 2; a store of format 1 is read
// and brought to 2 when opened, its documents compressed as they change).
//
// Several processes may use one store at once (the database's locks, with a
// busy wait of up to 30 s). One object is used by one thread at a time.
// Every failure throws QelExcStoreError naming the file and the database's
// words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/lang/QelException.h"
#include "store/QelDocument.h"

// The store failed: the text names the database file and the reason.
// damaged() is true when the file is no document store or is damaged.
class QelExcStoreError : public QelExcFatal {
 public:
  QelExcStoreError(const std::string& path, const std::string& reason, bool damaged);
  bool damaged() const { return damaged_; }
  // The reason alone, without the file's name.
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
  bool damaged_;
};

// What a put did.
enum class QelPutOutcome { added, changed, unchanged };
struct QelPutResult {
  std::int32_t id = 0;
  QelPutOutcome outcome = QelPutOutcome::unchanged;
};

// One record that waits to be announced: its id, its kind (3 new, 4
// changed or removed) and the mark that tells this announcement from a later
// one of the same id.
struct QelAnnouncement {
  std::int32_t id = 0;
  int kind = 0;
  std::int64_t mark = 0;
};

struct QelStoreSummary {
  std::uint64_t documents = 0;
  std::uint64_t bytes = 0;         // of content, raw
  std::uint64_t storedBytes = 0;   // of content as stored (compressed)
  std::int64_t newestFetchNs = 0;  // 0 when empty
  std::uint64_t waiting = 0;       // announcements not yet acknowledged
};

// The longest URL the store takes, in bytes.
inline constexpr std::size_t kMaxUrlBytes = 2048;

class QelDocumentStore {
 public:
  enum Mode {
    openOrCreate,  // a collector: makes the folder and the database when missing
    openExisting,  // a reader: throws when there is none
  };

  // $QEL_HOME/webspace/<webspace>/documents.db. Throws QelExcStoreError
  // when `webspace` is no valid folder name (qelFolderNameProblem), so that
  // no name makes a path outside the webspace folder.
  static std::string pathFor(const std::string& webspace);

  // Opens (or makes) the store. Throws QelExcStoreError: the file cannot be
  // opened, it is damaged, or it is a database of something else.
  QelDocumentStore(const std::string& path, Mode mode);
  ~QelDocumentStore();
  QelDocumentStore(const QelDocumentStore&) = delete;
  QelDocumentStore& operator=(const QelDocumentStore&) = delete;

  const std::string& path() const { return path_; }

  // Whether content is compressed when stored (the default) or kept raw, as
  // format 1 kept it: the benchmark's baseline. Reading is the same.
  void setCompression(bool on) { compression_ = on; }

  // Writes between begin and commit are one atomic, durable unit; the
  // object's destructor rolls back what was not committed. Without one,
  // every write is its own transaction.
  class Transaction {
   public:
    explicit Transaction(QelDocumentStore& store);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Makes the writes durable. Throws QelExcStoreError (then nothing of
    // the transaction is kept).
    void commit();

   private:
    QelDocumentStore& store_;
    bool open_ = true;
  };

  // Stores `doc` under its URL (doc.id is ignored; the hash is computed
  // here). Unchanged content (same hash, type and title) writes nothing but
  // a new stamp of its file when that differs (or was racy); a new or
  // changed one leaves an announcement of kind 3 or 4. Throws QelExcStoreError
  // (nothing written) for an empty URL or one longer than kMaxUrlBytes.
  QelPutResult put(const QelDocument& doc);
  // Removes the document of `id`, leaving an announcement of kind 4; false
  // when there was none.
  bool remove(std::int32_t id);

  std::optional<QelDocument> get(std::int32_t id);
  std::optional<QelDocument> getByUrl(const std::string& url);
  // Every document in id order, content included when `withContent`; the
  // visitor returns false to stop.
  void forEach(const std::function<bool(const QelDocument&)>& visit, bool withContent);
  // Every document that came from the folder `source`: id, URL and the
  // stamp of its file (fetchedNs, modifiedNs, fileSize, changedNs, inode),
  // no content.
  std::vector<QelDocument> fromSource(const std::string& source);

  // Up to `limit` announcements that wait, oldest id first.
  std::vector<QelAnnouncement> waiting(std::size_t limit);
  // Takes the acknowledged announcements off (those made again since stay).
  void announced(const std::vector<QelAnnouncement>& done);

  QelStoreSummary summary();

 private:
  struct Statements;
  struct Codec;
  friend class Transaction;
  void exec(const char* sql);
  void useWriteAheadLog();
  int readInt(const char* sql);  // the first column of the first row
  [[noreturn]] void fail(const std::string& what);
  void announce(std::int32_t id, int kind);
  void upgrade();  // an older format brought to this program's
  QelDocument rowToDocument(struct sqlite3_stmt* s);
  // Compresses `raw` into the codec's buffer; false when it stays raw.
  bool compress(const std::string& raw);
  // Replaces d.content (compressed) by the `rawSize` bytes it holds.
  void decompress(QelDocument& d, std::int64_t rawSize);

  std::string path_;
  struct sqlite3* db_ = nullptr;
  bool compression_ = true;
  std::unique_ptr<Codec> codec_;
  std::unique_ptr<Statements> statements_;
};
