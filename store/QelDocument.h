// SPDX-License-Identifier: GPL-2.0-or-later
// QelDocument: one web document of a webspace as its store keeps it: the
// content as fetched (for a PDF: the text extracted from it), never
// rewritten, and the stamp of the file it was read from, by which a crawl
// tells an unchanged file without reading it. A value type.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/lang/QelContentHash.h"

// A file whose modification time is this close to the time it was read (or
// later) may have changed again within the same tick of the file system's
// clock after the read: its stamp proves nothing, it is read again.
inline constexpr std::int64_t kRacyStampNs = 2'000'000'000;

struct QelDocument {
  std::int32_t id = 0;          // the collector protocol's id; the store assigns it
  std::string url;              // unique in the store
  std::string contentType;      // "text/html", "text/plain", "text/markdown"
  std::string title;            // a title found outside the content (a PDF's); "" when none
  std::string content;          // raw bytes as fetched
  QelContentHash hash;          // of content
  std::int64_t fetchedNs = 0;   // when it was read (Unix time, ns), taken before the read
  std::int64_t modifiedNs = 0;  // the source's modification time (Unix time, ns)
  std::string source;           // the crawled folder it came from ("" when put by hand)
  // The source file's stamp before it was read; fileSize -1 when unknown.
  std::int64_t fileSize = -1;
  std::int64_t changedNs = 0;  // its inode's change time (Unix time, ns)
  std::uint64_t inode = 0;
  std::uint64_t storedBytes = 0;  // what the content takes in the store (read only)

  // Whether `file` (size, modification and change time, inode) is the
  // stamp this document was read with, and that stamp can be trusted (not
  // racy: modified at least kRacyStampNs before the read).
  bool sameFile(std::int64_t size, std::int64_t modified, std::int64_t changed,
                std::uint64_t fileInode) const {
    return fileSize >= 0 && size == fileSize && modified == modifiedNs && changed == changedNs &&
           fileInode == inode && modifiedNs < fetchedNs - kRacyStampNs;
  }
};
