// SPDX-License-Identifier: GPL-2.0-or-later
// QelFile: one open file, and the few folder operations that durable files
// need (a durable rename, a folder sync, making, listing and removing). The
// index engine and the journal reach the file system only through here.
// Every failed system call throws QelExcFileError naming the call, the path
// and the reason. A test can make chosen calls fail (the fault seam below).
// A QelFile is used by one thread at a time; the free functions are safe
// from any thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/lang/QelException.h"

// The kinds of file system call, as the fault seam counts them.
enum class QelFileCall { open, read, write, sync, truncate, rename, remove, makeFolder, lock };

// A file system call failed. error() is the errno value.
class QelExcFileError : public QelExcFatal {
 public:
  QelExcFileError(const char* call, const std::string& path, int err);
  int error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  int error_;
  std::string path_;
};

// True when a file call that failed with `err` may succeed if made again
// later: a full disk or quota, a passing want of descriptors, an I/O error
// the device may get over. For writes and opens only: after a failed sync
// the pages it covered may be gone while the file looks whole, so no
// caller may trust a later sync of the same data.
bool qelPassingError(int err);

class QelFile {
 public:
  enum Mode {
    readOnly,        // the file must exist
    readWrite,       // the file must exist
    create,          // read and write; made empty when missing
    createTruncate,  // read and write; emptied
  };

  // Opens `path`. Throws QelExcFileError.
  QelFile(const std::string& path, Mode mode);
  // Opens `path`, or gives nothing when it does not exist. Throws
  // QelExcFileError for every other failure (no descriptor left, say).
  static std::optional<QelFile> openIfExists(const std::string& path, Mode mode);
  ~QelFile();

  QelFile(QelFile&& other) noexcept;
  QelFile& operator=(QelFile&& other) noexcept;
  QelFile(const QelFile&) = delete;
  QelFile& operator=(const QelFile&) = delete;

  // Reads up to `length` bytes at `offset`; fewer only at the end of the file.
  std::size_t readAt(void* data, std::size_t length, std::uint64_t offset);
  // The whole content.
  std::string readAll();
  // Writes all `length` bytes at `offset`. A failure may leave part of them
  // written.
  void writeAt(const void* data, std::size_t length, std::uint64_t offset);
  void truncate(std::uint64_t length);
  // Makes the content durable (fdatasync): once it returns, what was written
  // survives a power loss.
  void syncData();
  std::uint64_t size();

  // Advisory lock on the whole file, held until unlock or close. tryLock
  // gives false when another open file holds it; lock waits for it.
  bool tryLock();
  void lock(bool exclusive);
  void unlock();

  const std::string& path() const { return path_; }

 private:
  QelFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void close() noexcept;

  std::string path_;
  int fd_ = -1;
};

// Identity and size of a file as last seen, to notice changes made by
// another writer. `present` is false when the file does not exist.
struct QelFileStamp {
  bool present = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;  // the inode's change time (st_ctim)
  bool operator==(const QelFileStamp&) const = default;
};
QelFileStamp qelFileStamp(const std::string& path);
bool qelFileExists(const std::string& path);

// Renames `from` to `to` (replacing it) and syncs the folder of `to`, so the
// new name survives a power loss.
void qelRenameFile(const std::string& from, const std::string& to);
// Makes the names in `folder` durable.
void qelSyncFolder(const std::string& folder);
// Writes `bytes` as the whole new content of `path`: a temporary file
// beside it, written and synced, then renamed over `path`. A crash leaves
// the old content or the new one, never a mix; the temporary file is
// removed when a step fails.
void qelWriteFileDurably(const std::string& path, const std::string& bytes);
// Makes `path` and every missing folder above it.
void qelMakeFolders(const std::string& path);
// Removes a file; false when there was none.
bool qelRemoveFile(const std::string& path);
// Removes an empty folder.
void qelRemoveFolder(const std::string& path);
// The names in `folder` (without "." and ".."), sorted; nothing when the
// folder does not exist.
std::vector<std::string> qelListFolder(const std::string& folder);
// The folder part of a path ("." when there is none).
std::string qelParentFolder(const std::string& path);

// The fault seam. A fault makes the `nth` matching call from now on (1: the
// next one) of kind `call` on a path that contains `pathPart` fail with
// `error`; `sticky` makes every matching call from then on fail until the
// faults are cleared (a disk that stays full). With `shortWrite` a write
// first puts half of its bytes, as a write that ran out of room half-way
// does. Tests only.
struct QelFileFault {
  QelFileCall call = QelFileCall::write;
  long nth = 1;
  int error = EIO;
  bool shortWrite = false;
  bool sticky = false;
  std::string pathPart;
};
void addFileFaultForTesting(const QelFileFault& fault);
// The seam for file access that does not go through QelFile (the document
// store's database, whose I/O the database library does): counts the call
// and gives the errno of the fault that is due, or 0.
int qelInjectedFileError(QelFileCall call, const std::string& path);
// Clears the faults and releases held calls.
void clearFileFaultsForTesting();
// Holds every call of kind `call` on a path that contains `pathPart`, from
// now until releaseFileCallsForTesting (a sync that takes as long as a test
// wants); heldFileCallsForTesting says how many wait there now. Tests only.
void holdFileCallsForTesting(QelFileCall call, const std::string& pathPart);
void releaseFileCallsForTesting();
long heldFileCallsForTesting();
// Calls of `call` made since counting was turned on (all paths), so that a
// test can try a failure at every call an operation makes.
void countFileCallsForTesting(bool on);
long fileCallsForTesting(QelFileCall call);
// Bytes written by QelFile::writeAt since counting was turned on (the
// benchmarks' write amplification).
std::uint64_t fileBytesWrittenForTesting();
