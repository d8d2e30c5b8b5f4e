// SPDX-License-Identifier: GPL-2.0-or-later
// QelFile on POSIX descriptors, with the fault seam of the tests.
#include "kernel/os/QelFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "kernel/lang/QelMutex.h"

namespace {

// The seam: faults to inject and calls counted. Leaked on purpose, like
// everything that threads may touch while the process exits.
struct Seam {
  QelMutex m;
  std::vector<QelFileFault> faults GUARDED_BY(m);
  // Runs parallel to `faults`: entry i counts the matching calls seen by faults[i], so both
  // vectors are always grown and erased together.
  std::vector<long> seen GUARDED_BY(m);  // matching calls per fault
  bool counting GUARDED_BY(m) = false;
  // One slot per QelFileCall kind, indexed by the enum's value.
  std::array<long, 9> calls GUARDED_BY(m){};
  std::uint64_t bytesWritten GUARDED_BY(m) = 0;
  // Calls held until released: the kind and the path part, and how many wait.
  bool holding GUARDED_BY(m) = false;
  QelFileCall holdCall GUARDED_BY(m){};
  std::string holdPath GUARDED_BY(m);
  // How many callers are blocked in injected() right now.
  long held GUARDED_BY(m) = 0;
  QelCondVar released;
};
Seam& seam() {
  static auto* s = new Seam;
  return *s;
}
// Set while any fault or counting is on, so that the usual path costs one load.
std::atomic<bool> seamArmed{false};

struct Injected {
  int error = 0;
  bool shortWrite = false;
};

// Under the seam's lock, this counts the call, blocks while a matching hold is on, and then
// returns the first due fault in the order the faults were added, or an empty Injected.
Injected injected(QelFileCall call, const std::string& path) {
  if (!seamArmed.load(std::memory_order_acquire)) return {};
  Seam& s = seam();
  QelMutexLock lock(s.m);
  if (s.counting) ++s.calls[static_cast<std::size_t>(call)];
  if (s.holding && s.holdCall == call && path.find(s.holdPath) != std::string::npos) {
    ++s.held;
    while (s.holding) s.released.wait(s.m);
    --s.held;
  }
  for (std::size_t i = 0; i < s.faults.size(); ++i) {
    QelFileFault& f = s.faults[i];
    if (f.call != call || path.find(f.pathPart) == std::string::npos) continue;
    // With nth 3, the counter reaches 1 and 2 on the first two matching calls and the third one
    // fires. A sticky fault keeps its counter, which stays at or above nth, so every later match
    // fires too.
    if (++s.seen[i] < f.nth) continue;
    Injected hit{f.error, f.shortWrite};
    if (!f.sticky) {
      // A one-shot fault and its counter are erased at the same index, which keeps the two vectors
      // aligned.
      s.faults.erase(s.faults.begin() + static_cast<long>(i));
      s.seen.erase(s.seen.begin() + static_cast<long>(i));
    }
    return hit;
  }
  return {};
}

// Recomputes the fast flag after every change. The release store pairs with the acquire loads in
// injected() and writeAt().
void rearm(Seam& s) REQUIRES(s.m) {
  s.m.assertHeld();
  seamArmed.store(s.counting || s.holding || !s.faults.empty(), std::memory_order_release);
}

// Fails with the injected error, if one is due.
void checkFault(QelFileCall call, const char* name, const std::string& path) {
  // Only an error counts here; shortWrite matters only in writeAt.
  if (Injected hit = injected(call, path); hit.error != 0)
    throw QelExcFileError(name, path, hit.error);
}

int openDescriptor(const std::string& path, int flags) {
  checkFault(QelFileCall::open, "open", path);
  for (;;) {
    // O_CLOEXEC keeps the descriptor out of child processes. Mode 0644 is used only when O_CREAT
    // makes the file. Interrupted opens are tried again.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int flagsOf(QelFile::Mode mode) {
  switch (mode) {
    case QelFile::readOnly:
      return O_RDONLY;
    case QelFile::readWrite:
      return O_RDWR;
    case QelFile::create:
      return O_RDWR | O_CREAT;
    case QelFile::createTruncate:
      return O_RDWR | O_CREAT | O_TRUNC;
  }
  // Reached only for a value outside the enum.
  return O_RDONLY;
}

}  // namespace

QelExcFileError::QelExcFileError(const char* call, const std::string& path, int err)
    : QelExcFatal("File", kErrFile, systemError(call, err) + " (" + path + ")"),
      error_(err),
      path_(path) {}

QelFile::QelFile(const std::string& path, Mode mode) : path_(path) {
  fd_ = openDescriptor(path, flagsOf(mode));
  // errno still holds the open's reason. An injected fault has already thrown inside
  // openDescriptor.
  if (fd_ < 0) throw QelExcFileError("open", path, errno);
}

std::optional<QelFile> QelFile::openIfExists(const std::string& path, Mode mode) {
  int fd = openDescriptor(path, flagsOf(mode));
  if (fd < 0) {
    // Only a missing file gives nothing; every other reason throws.
    if (errno == ENOENT) return std::nullopt;
    throw QelExcFileError("open", path, errno);
  }
  // Adopts the descriptor through the private constructor, with no second open.
  return QelFile(path, fd);
}

QelFile::~QelFile() { close(); }

// The source's descriptor becomes -1, so its destructor closes nothing.
QelFile::QelFile(QelFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

QelFile& QelFile::operator=(QelFile&& other) noexcept {
  // Without this guard, a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool qelPassingError(int err) {
  return err == ENOSPC || err == EDQUOT || err == EMFILE || err == ENFILE || err == EIO;
}

void QelFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t QelFile::readAt(void* data, std::size_t length, std::uint64_t offset) {
  // The fault is checked once per call, not once per pread of the loop.
  checkFault(QelFileCall::read, "pread", path_);
  auto* p = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < length) {
    // pread leaves the file position alone. After a short read, the loop asks for the rest at
    // offset + done.
    ssize_t n = ::pread(fd_, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw QelExcFileError("pread", path_, errno);
    }
    if (n == 0) break;  // the end of the file
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string QelFile::readAll() {
  // The string is sized by fstat and then cut to what was read, so a file that shrank in between
  // gives the shorter content.
  std::string bytes(size(), '\0');
  bytes.resize(readAt(bytes.data(), bytes.size(), 0));
  return bytes;
}

void QelFile::writeAt(const void* data, std::size_t length, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(data);
  // Counted before the fault check, so a write that is made to fail still adds its length.
  if (seamArmed.load(std::memory_order_acquire)) {
    Seam& s = seam();
    QelMutexLock lock(s.m);
    if (s.counting) s.bytesWritten += length;
  }
  if (Injected hit = injected(QelFileCall::write, path_); hit.error != 0) {
    // With length 10, five bytes go to `offset` and then the error is thrown; with length 1,
    // nothing is written.
    if (hit.shortWrite && length > 1) {
      std::size_t half = length / 2;
      ssize_t n = ::pwrite(fd_, p, half, static_cast<off_t>(offset));
      (void)n;  // what part of a failing write lands is not promised
    }
    throw QelExcFileError("pwrite", path_, hit.error);
  }
  while (length > 0) {
    // Partial writes advance the pointer, the remaining length and the offset together until every
    // byte is written.
    ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw QelExcFileError("pwrite", path_, errno);
    }
    p += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

void QelFile::truncate(std::uint64_t length) {
  checkFault(QelFileCall::truncate, "ftruncate", path_);
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) throw QelExcFileError("ftruncate", path_, errno);
  }
}

void QelFile::syncData() {
  checkFault(QelFileCall::sync, "fdatasync", path_);
  // Unlike the other calls, an EINTR here is not retried: every failure throws.
  if (::fdatasync(fd_) != 0) throw QelExcFileError("fdatasync", path_, errno);
}

std::uint64_t QelFile::size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw QelExcFileError("fstat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

bool QelFile::tryLock() {
  checkFault(QelFileCall::lock, "flock", path_);
  for (;;) {
    // LOCK_NB makes a held lock give EWOULDBLOCK at once instead of waiting.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) throw QelExcFileError("flock", path_, errno);
  }
}

void QelFile::lock(bool exclusive) {
  checkFault(QelFileCall::lock, "flock", path_);
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) throw QelExcFileError("flock", path_, errno);
  }
}

// The result is ignored, and no fault is checked for unlocking.
void QelFile::unlock() { ::flock(fd_, LOCK_UN); }

QelFileStamp qelFileStamp(const std::string& path) {
  struct stat st {};
  QelFileStamp s;
  // Any stat failure, not only a missing file, gives a stamp with present false and zeros.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.present = true;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds become one count: tv_sec 2 and tv_nsec 5 give 2000000005.
  s.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

bool qelFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void qelSyncFolder(const std::string& folder) {
  // O_DIRECTORY makes the open fail when the path is not a folder.
  int fd = openDescriptor(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw QelExcFileError("open", folder, errno);
  int rc = 0, err = 0;
  // The try closes the descriptor when an injected fault throws. errno is saved right after fsync,
  // before close can change it.
  try {
    checkFault(QelFileCall::sync, "fsync", folder);
    rc = ::fsync(fd);
    err = errno;
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (rc != 0) throw QelExcFileError("fsync", folder, err);
}

std::string qelParentFolder(const std::string& path) {
  // "a/b" gives "a", "/a" gives "/", and "a" gives ".".
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void qelRenameFile(const std::string& from, const std::string& to) {
  // The fault is matched against the destination path. If the folder sync fails after a successful
  // rename, the error still throws, with the new name already in place.
  checkFault(QelFileCall::rename, "rename", to);
  if (::rename(from.c_str(), to.c_str()) != 0) throw QelExcFileError("rename", to, errno);
  qelSyncFolder(qelParentFolder(to));
}

void qelWriteFileDurably(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".tmp";
  try {
    // The file is closed at the end of this block, before the rename.
    QelFile f(temporary, QelFile::createTruncate);
    f.writeAt(bytes.data(), bytes.size(), 0);
    f.syncData();
  } catch (const QelExcFileError&) {
    ::unlink(temporary.c_str());  // a full disk must not keep the half-written copy
    throw;
  }
  try {
    qelRenameFile(temporary, path);
  } catch (const QelExcFileError&) {
    ::unlink(temporary.c_str());  // still there when the rename itself failed
    throw;
  }
}

void qelMakeFolders(const std::string& path) {
  // Creates each prefix that ends at a slash, plus the whole path. For "a/b/c" that is "a", "a/b"
  // and "a/b/c". Starting at 1 means the leading slash of an absolute path makes no empty part.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    checkFault(QelFileCall::makeFolder, "mkdir", part);
    // An existing folder at any level is accepted.
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      throw QelExcFileError("mkdir", part, errno);
    }
  }
}

bool qelRemoveFile(const std::string& path) {
  checkFault(QelFileCall::remove, "unlink", path);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw QelExcFileError("unlink", path, errno);
}

void qelRemoveFolder(const std::string& path) {
  checkFault(QelFileCall::remove, "rmdir", path);
  if (::rmdir(path.c_str()) != 0) throw QelExcFileError("rmdir", path, errno);
}

std::vector<std::string> qelListFolder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT) return names;
    throw QelExcFileError("opendir", folder, errno);
  }
  // readdir gives no order, so the names are sorted by bytes afterwards.
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

int qelInjectedFileError(QelFileCall call, const std::string& path) {
  // It also counts the call and may block on a hold, just as QelFile's own calls do.
  return injected(call, path).error;
}

void addFileFaultForTesting(const QelFileFault& fault) {
  Seam& s = seam();
  QelMutexLock lock(s.m);
  s.faults.push_back(fault);
  // The new fault's counter starts at zero, so nth counts from now.
  s.seen.push_back(0);
  rearm(s);
}

void clearFileFaultsForTesting() {
  Seam& s = seam();
  QelMutexLock lock(s.m);
  s.faults.clear();
  s.seen.clear();
  // Ending the hold and waking the waiters unblocks every held call; counting is left as it was.
  s.holding = false;
  s.released.notifyAll();
  rearm(s);
}

void holdFileCallsForTesting(QelFileCall call, const std::string& pathPart) {
  Seam& s = seam();
  QelMutexLock lock(s.m);
  s.holding = true;
  s.holdCall = call;
  s.holdPath = pathPart;
  // Only one hold exists at a time; a new one replaces the kind and path of the last.
  rearm(s);
}

void releaseFileCallsForTesting() {
  Seam& s = seam();
  QelMutexLock lock(s.m);
  s.holding = false;
  s.released.notifyAll();
  rearm(s);
}

long heldFileCallsForTesting() {
  Seam& s = seam();
  QelMutexLock lock(s.m);
  return s.held;
}

void countFileCallsForTesting(bool on) {
  Seam& s = seam();
  QelMutexLock lock(s.m);
  s.counting = on;
  // Turning counting on or off resets every count and the byte total.
  s.calls.fill(0);
  s.bytesWritten = 0;
  rearm(s);
}

std::uint64_t fileBytesWrittenForTesting() {
  Seam& s = seam();
  QelMutexLock lock(s.m);
  return s.bytesWritten;
}

long fileCallsForTesting(QelFileCall call) {
  Seam& s = seam();
  QelMutexLock lock(s.m);
  return s.calls[static_cast<std::size_t>(call)];
}
