// SPDX-License-Identifier: GPL-2.0-or-later
// QelIndexReader: one thread's reader of a text index, the whole search in
// one call: the query parsed as `qelidx search` parses it (the index's
// stemmer, phrases, AND/OR/NOT, +/-, wildcards), ranked by BM25 with ties
// in id order, its hits with their snippets. It reads while the indexer
// writes, and moves on to the indexer's newest commit at most every
// reopen interval. Owned and used by one thread (Xapian objects are not
// shared between threads); a benchmark may call it in-process.
#pragma once

#include <xapian.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/config/QelConfiguration.h"
#include "search/QelShardHealth.h"

// A text index found through its info file: its name, folder, language
// and shards; and the remote shards searched with it (the webspace's
// searchShards, set by the program that reads the configuration).
struct QelIndexSource {
  std::string name;
  std::string folder;
  std::string language;  // the stemmer, "none" for none
  std::string webspace;
  unsigned shards = 1;  // opened together as one database
  std::vector<QelShardAddress> remoteShards;
  unsigned remoteTimeoutMs = QelConfiguration::kDefaultSearchShardTimeout;
  // Shared by the readers made from copies of this source.
  std::shared_ptr<QelShardHealth> shardHealth = std::make_shared<QelShardHealth>();
};
// Reads the info file of the index `name` in $QEL_HOME/index/. Throws
// QelExcFatal kErrIndexMissing when it is no text index.
QelIndexSource qelFindTextIndex(const std::string& name);

struct QelSearchQuery {
  std::string text;
  std::uint32_t offset = 0;
  std::uint32_t limit = 10;
  // The last word is a prefix as well as a word (search as you type):
  // Xapian's partial matching.
  bool prefix = false;
};

struct QelSearchHitOut {
  std::uint32_t rank = 0;  // 1 for the best
  std::int32_t id = 0;
  int percent = 0;
  std::string url;
  std::string title;
  std::string snippet;  // HTML: the text escaped, matched words in <mark>
};

struct QelSearchAnswer {
  std::vector<QelSearchHitOut> hits;
  std::uint64_t estimated = 0;
  double milliseconds = 0;
  // What bounded the search, in words for the searcher (a wildcard cut to
  // its most frequent words, a match past its time limit); empty when
  // nothing did.
  std::vector<std::string> notices;
  // The remote shards this answer leaves out: one that did not answer in
  // time or answered with an error (`failedNow`: in this search; else it
  // waits out its back-off), with why.
  struct MissingShard {
    std::string address;
    std::string why;
    bool failedNow = false;
  };
  std::vector<MissingShard> missingShards;
};

// The query is refused: the parser cannot parse it (what() is the
// parser's own words), or it holds more wildcards than a search expands
// (what() says how many it holds and may hold).
class QelQueryRefused : public std::runtime_error {
 public:
  enum class Why { unparsable, tooManyWildcards };
  QelQueryRefused(Why why, const std::string& words) : std::runtime_error(words), why_(why) {}
  Why why() const { return why_; }

 private:
  Why why_;
};

// One line for a refused query: "the query cannot be parsed: <the
// parser's words>", or the words of the refusal.
std::string qelRefusalText(const QelQueryRefused& refused);

struct QelReaderLimits {
  // The most words the wildcards of one query expand to, shared among
  // them; beyond, each one's most frequent.
  unsigned maxExpansion = 1000;
  // The most wildcards one query may hold (a partial last word is one):
  // each is a match of its own over its words.
  unsigned maxWildcards = 8;
  // Xapian's time limit on the match (it then stops counting matches
  // beyond the hits asked for).
  double matchSeconds = 0.25;
  // How many matches Xapian counts at least, for the estimate.
  unsigned checkAtLeast = 1000;
  // At most this often the reader looks for a newer commit.
  std::chrono::milliseconds reopenInterval{100};
};

class QelIndexReader {
 public:
  // Opens the database (all its shards as one) when it is there (before
  // the indexer's first start there is none: nothing matches until it
  // comes). Throws as search().
  explicit QelIndexReader(QelIndexSource source, QelReaderLimits limits = {});
  QelIndexReader(const QelIndexReader&) = delete;
  QelIndexReader& operator=(const QelIndexReader&) = delete;

  // Searches the newest commit seen, with the remote shards that answer:
  // one that does not answer within the timeout or answers with an error
  // is left out and named in missingShards, and tried again after its
  // back-off (QelShardHealth). Throws
  // QelQueryRefused when the query cannot be parsed or holds more than
  // maxWildcards wildcards, QelExcFatal
  // kErrIndexIo when the local database cannot be read.
  QelSearchAnswer search(const QelSearchQuery& query);
  // The documents of the newest commit seen (of the local shards). Throws
  // as search().
  std::uint64_t documents();
  // Looks for a newer commit now when the interval has passed (`force`:
  // at once); true when the reader moved on.
  bool refresh(bool force = false);
  // How often the reader moved on to a newer commit.
  std::uint64_t reopens() const { return reopens_; }
  const QelIndexSource& source() const { return source_; }

 private:
  struct Remote {
    QelShardAddress address;
    std::optional<Xapian::Database> db;  // while connected
  };

  QelSearchAnswer searchOnce(const QelSearchQuery& query, Xapian::Database* db, unsigned local,
                             unsigned total);
  void open();
  void connectRemotes(QelSearchAnswer& answer);
  void failRemote(Remote& r, const std::string& why, QelSearchAnswer& answer);

  const QelIndexSource source_;
  const QelReaderLimits limits_;
  Xapian::Stem stemmer_;
  Xapian::Database db_;  // the local shards
  bool opened_ = false;
  std::vector<Remote> remotes_;
  std::chrono::steady_clock::time_point lastRemoteCheck_{};
  std::chrono::steady_clock::time_point lastCheck_{};
  std::uint64_t reopens_ = 0;
};
