// QelDocument: one web document of a webspace as its store keeps it: the
// content as fetched, never rewritten. A value type.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/lang/QelContentHash.h"

struct QelDocument {
  std::int32_t id = 0;          // the collector protocol's id; the store assigns it
  std::string url;              // unique in the store
  std::string contentType;      // "text/html", "text/plain"
  std::string content;          // raw bytes as fetched
  QelContentHash hash;          // of content
  std::int64_t fetchedNs = 0;   // when it was fetched (Unix time, ns)
  std::int64_t modifiedNs = 0;  // the source's modification time (Unix time, ns)
  std::string source;           // the crawled folder it came from ("" when put by hand)
};
