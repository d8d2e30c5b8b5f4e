// SPDX-License-Identifier: GPL-2.0-or-later
// The runs of the text sections that more than one section times: omindex
// over a folder (the peer), a crawl into a running indexer until every
// document is searchable, and words to search for. Called by the bench's
// one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BenchIndexer;

struct PeerRun {
  double seconds = 0;
  std::uint64_t documents = 0;
};
// omindex over `folder` into the fresh database `dbFolder`, the whole
// process timed; what it indexed is the database's document count.
PeerRun omindex(const std::string& folder, const std::string& dbFolder);

struct OursRun {
  double seconds = 0;
  double crawlSeconds = 0;  // until the crawl ended (all stored and announced)
  std::uint64_t documents = 0;
  long peakKiB = 0;
};
// qelcollect crawl of `folder` into the running `indexer` (its index
// qelwebs), from the crawl's start until the index's status shows every
// document of the store in primary and nothing scheduled.
OursRun crawlUntilSearchable(BenchIndexer& indexer, const std::string& folder);

// Up to `n` words of the database (or shards) in `dbFolder` (unprefixed
// terms of three letters or more), spread over its whole vocabulary.
std::vector<std::string> corpusWords(const std::string& dbFolder, std::size_t n);
