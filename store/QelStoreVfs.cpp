// SPDX-License-Identifier: GPL-2.0-or-later
// A pass-through layer over the database library's default file access
// ("unix"): every call goes to it unchanged, but a write, sync, read,
// truncate or open first asks the fault seam whether a test wants it to fail.
#include "store/QelStoreVfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>

#include "kernel/os/QelFile.h"

namespace {

struct SeamFile {
  sqlite3_file base;   // pMethods points at the table below
  const char* name;    // valid until close; "" for temporary files
  sqlite3_file* real;  // the default layer's file, right behind this struct
};
// Rounds the struct size up to a multiple of 16 so the real file that follows starts 16-byte
// aligned; for example, a 24-byte SeamFile gives (24 + 15) / 16 * 16 = 32.
constexpr std::size_t kRealOffset = (sizeof(SeamFile) + 15) / 16 * 16;

// xOpen reads this, and only qelStoreVfsName sets it, before registering the layer, so no open can
// reach this layer before it holds the default layer.
sqlite3_vfs* realVfs = nullptr;  // written once under std::call_once

SeamFile* seam(sqlite3_file* f) { return reinterpret_cast<SeamFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return seam(f)->real; }
// A nonzero result means a test asked for this call on this file name to fail; zero lets the call
// through. xWrite passes the value on to writeError as an errno, while the other calls only test
// it for nonzero.
int injected(sqlite3_file* f, QelFileCall call) {
  return qelInjectedFileError(call, seam(f)->name);
}

// Turns an injected errno into the result the database library reports for a failed write: for
// example, ENOSPC gives SQLITE_FULL and EROFS gives SQLITE_READONLY, and any other value gives a
// plain write error.
int writeError(int err) {
  if (err == ENOSPC || err == EDQUOT) return SQLITE_FULL;
  if (err == EROFS || err == EACCES || err == EPERM) return SQLITE_READONLY;
  return SQLITE_IOERR_WRITE;
}

// Closes only the default layer's file; the memory of both structs belongs to the library, so
// there is nothing of our own to free.
int xClose(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
// An injected failure returns before the real file is touched, so the bytes at `offset` are
// neither read nor changed; otherwise the call goes on with the real file, not `f`.
int xRead(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  if (injected(f, QelFileCall::read)) return SQLITE_IOERR_READ;
  return real(f)->pMethods->xRead(real(f), data, amount, offset);
}
int xWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (int err = injected(f, QelFileCall::write)) return writeError(err);
  return real(f)->pMethods->xWrite(real(f), data, amount, offset);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (injected(f, QelFileCall::truncate)) return SQLITE_IOERR_TRUNCATE;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  if (injected(f, QelFileCall::sync)) return SQLITE_IOERR_FSYNC;
  return real(f)->pMethods->xSync(real(f), flags);
}
// Size, locks, file controls, sector size and device characteristics have no seam and only
// forward.
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int xLock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int xUnlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
// kMethods declares version 3, so the library may call the shared-memory methods; when the default
// layer's table is older than version 2 they answer with the matching shared-memory error instead.
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const sqlite3_io_methods* m = real(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmMap(real(f), region, size, extend, out) : SQLITE_IOERR_SHMMAP;
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  const sqlite3_io_methods* m = real(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmLock(real(f), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
}
void xShmBarrier(sqlite3_file* f) {
  const sqlite3_io_methods* m = real(f)->pMethods;
  if (m->iVersion >= 2) m->xShmBarrier(real(f));
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  const sqlite3_io_methods* m = real(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmUnmap(real(f), deleteFlag) : SQLITE_OK;
}
// Setting *out to null with SQLITE_OK tells the library that no mapping is available, so it falls
// back to xRead, which keeps the read seam in the path.
int xFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  const sqlite3_io_methods* m = real(f)->pMethods;
  if (m->iVersion >= 3) return m->xFetch(real(f), offset, amount, out);
  *out = nullptr;
  return SQLITE_OK;
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  const sqlite3_io_methods* m = real(f)->pMethods;
  return m->iVersion >= 3 ? m->xUnfetch(real(f), offset, p) : SQLITE_OK;
}

// One table shared by every file opened through this layer. Each method reaches the real file
// through SeamFile::real, never through its own argument.
const sqlite3_io_methods kMethods = {
    3,
    xClose,
    xRead,
    xWrite,
    xTruncate,
    xSync,
    xFileSize,
    xLock,
    xUnlock,
    xCheckReservedLock,
    xFileControl,
    xSectorSize,
    xDeviceCharacteristics,
    xShmMap,
    xShmLock,
    xShmBarrier,
    xShmUnmap,
    xFetch,
    xUnfetch,
};

// Clears both method pointers first, so that on an early return the library sees no methods and
// does not call xClose. A null name, which the library uses for temporary files, is stored as ""
// so the seam always gets a string.
int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  SeamFile* f = seam(file);
  f->base.pMethods = nullptr;
  f->name = name ? name : "";
  // The real file sits in the same block the library allocated, which is vfs.szOsFile bytes:
  // kRealOffset plus the default layer's own size.
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f->real->pMethods = nullptr;
  if (qelInjectedFileError(QelFileCall::open, f->name)) return SQLITE_CANTOPEN;
  int rc = realVfs->xOpen(realVfs, name, f->real, flags, outFlags);
  // Once the real file has methods it must be closed through ours.
  if (f->real->pMethods) f->base.pMethods = &kMethods;
  return rc;
}

// A copy of the default layer with only xOpen replaced, so delete, access and the other layer
// calls go straight to the default layer without a seam.
sqlite3_vfs vfs;

}  // namespace

// call_once makes the lookup, copy and registration happen once even when threads race. pNext is
// cleared because the copied link belongs to the library's list, and registering with 0 keeps the
// default layer as the default for other databases.
const char* qelStoreVfsName() {
  static std::once_flag once;
  std::call_once(once, [] {
    realVfs = sqlite3_vfs_find(nullptr);
    vfs = *realVfs;
    vfs.zName = "qel-seam";
    vfs.szOsFile = static_cast<int>(kRealOffset) + realVfs->szOsFile;
    vfs.pNext = nullptr;
    vfs.xOpen = xOpen;
    sqlite3_vfs_register(&vfs, 0);
  });
  return vfs.zName;
}
