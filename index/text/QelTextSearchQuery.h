// SPDX-License-Identifier: GPL-2.0-or-later
// A search of a text index: Xapian's query parser with the index's stemmer
// (phrases, AND/OR/NOT, +/-, wildcards) and BM25, on a reader that may run
// while the indexer writes. Any thread; each call opens its own reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/lang/QelString.h"

struct QelSearchHit {
  std::uint32_t rank = 0;  // 1 for the best
  std::int32_t id = 0;
  int percent = 0;
  std::string url;
  std::string title;
  // One line of the text around the matched words, which stand between the
  // two marks; as HTML (&, < and > escaped).
  std::string snippet;
};

struct QelSearchResult {
  std::vector<QelSearchHit> hits;
  std::uint64_t estimated = 0;  // matches in all, as Xapian estimates them
};

struct QelSearchRequest {
  std::string query;
  std::uint32_t offset = 0;
  std::uint32_t limit = 10;
  std::string markStart = "[";
  std::string markEnd = "]";
};

// Throws QelExcFatal: kErrIndexQuery with the parser's words when the query
// cannot be parsed; kErrIndexMissing when there is no such text index;
// kErrIndexIo when the database cannot be read.
QelSearchResult qelSearchTextIndex(const QelString& indexName, const QelSearchRequest& request);
