// SPDX-License-Identifier: GPL-2.0-or-later
// QelIndexReader: the search of one thread through Xapian's QueryParser,
// Enquire and MSet, and our highlighter.
#include "search/QelIndexReader.h"

#include <algorithm>
#include <optional>

#include "index/QelIndexFiles.h"
#include "index/text/QelTextIndexLayout.h"
#include "index/text/QelTextShards.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"
#include "search/QelHighlighter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kParseFlags =
    Xapian::QueryParser::FLAG_DEFAULT | Xapian::QueryParser::FLAG_WILDCARD |
    Xapian::QueryParser::FLAG_PHRASE | Xapian::QueryParser::FLAG_BOOLEAN |
    Xapian::QueryParser::FLAG_LOVEHATE;

unsigned flagsOf(const QelSearchQuery& q) {
  return q.prefix ? kParseFlags | Xapian::QueryParser::FLAG_PARTIAL : kParseFlags;
}

// The wildcards of `query`, the partial last word's among them.
unsigned wildcardsOf(const Xapian::Query& query) {
  if (query.get_type() == Xapian::Query::OP_WILDCARD) return 1;
  unsigned n = 0;
  for (std::size_t i = 0; i < query.get_num_subqueries(); ++i) {
    n += wildcardsOf(query.get_subquery(i));
  }
  return n;
}

Xapian::Query parse(Xapian::QueryParser& parser, const QelSearchQuery& q) {
  try {
    return parser.parse_query(q.text, flagsOf(q));
  } catch (const Xapian::QueryParserError& e) {
    throw QelQueryRefused(QelQueryRefused::Why::unparsable, e.get_msg());
  }
}

// The word being typed at the end of `text`, lower-cased as the parser and
// the highlighter do (any script), or "" when the text ends in anything
// but a word character.
std::string lastWordOf(const std::string& text) {
  const char* wordBegin = nullptr;
  for (Xapian::Utf8Iterator it(text); it != Xapian::Utf8Iterator(); ++it) {
    if (!Xapian::Unicode::is_wordchar(*it)) {
      wordBegin = nullptr;
    } else if (!wordBegin) {
      wordBegin = it.raw();
    }
  }
  std::string word;
  if (!wordBegin) return word;
  for (Xapian::Utf8Iterator it(wordBegin, text.data() + text.size() - wordBegin);
       it != Xapian::Utf8Iterator(); ++it) {
    Xapian::Unicode::append_utf8(word, Xapian::Unicode::tolower(*it));
  }
  return word;
}

[[noreturn]] void ioError(const QelIndexSource& source, const Xapian::Error& e) {
  throw QelExcFatal("Search", kErrIndexIo,
                    "index " + source.name + ": " + e.get_type() + ": " + e.get_msg());
}

}  // namespace

std::string qelRefusalText(const QelQueryRefused& refused) {
  return refused.why() == QelQueryRefused::Why::unparsable
             ? std::string("the query cannot be parsed: ") + refused.what()
             : std::string(refused.what());
}

QelIndexSource qelFindTextIndex(const std::string& name) {
  QelIndexSource source;
  source.name = name;
  source.folder = qelIndexFolder(QelString(name));
  std::optional<QelIndexInfoFile> info = qelReadIndexInfo(QelString(name));
  if (!info || info->engine != "text") {
    throw QelExcFatal("Search", kErrIndexMissing,
                      "there is no text index " + name + " (folder " + source.folder + ")");
  }
  source.language = info->language.empty() ? "none" : info->language;
  source.webspace = info->webspace;
  source.shards = info->shards;
  return source;
}

QelIndexReader::QelIndexReader(QelIndexSource source, QelReaderLimits limits)
    : source_(std::move(source)), limits_(limits) {
  if (source_.language != "none") stemmer_ = Xapian::Stem(source_.language);
  for (const QelShardAddress& a : source_.remoteShards) remotes_.push_back(Remote{a, {}});
  open();
}

void QelIndexReader::failRemote(Remote& r, const std::string& why, QelSearchAnswer& answer) {
  r.db.reset();
  source_.shardHealth->failed(r.address.text, why);
  answer.missingShards.push_back({r.address.text, why, true});
}

// Connects the remote shards whose back-off has passed, and looks for a
// newer commit of those connected at most every reopen interval.
void QelIndexReader::connectRemotes(QelSearchAnswer& answer) {
  const Clock::time_point now = Clock::now();
  const bool check = now - lastRemoteCheck_ >= limits_.reopenInterval;
  if (check) lastRemoteCheck_ = now;
  for (Remote& r : remotes_) {
    try {
      if (r.db) {
        if (check) r.db->reopen();
        continue;
      }
      std::string why;
      if (!source_.shardHealth->due(r.address.text, why)) {
        answer.missingShards.push_back({r.address.text, why, false});
        continue;
      }
      r.db = Xapian::Remote::open(r.address.host, r.address.port, source_.remoteTimeoutMs,
                                  source_.remoteTimeoutMs);
      source_.shardHealth->answered(r.address.text);
    } catch (const Xapian::Error& e) {
      failRemote(r, e.get_type() + std::string(": ") + e.get_msg(), answer);
    }
  }
}

void QelIndexReader::open() {
  lastCheck_ = Clock::now();
  // The indexer's first start makes every shard: until then, none is read.
  if (opened_ || !qelTextShardsExist(source_.folder, source_.shards)) return;
  try {
    db_ = qelOpenTextShards(source_.folder, source_.shards);
    opened_ = true;
  } catch (const Xapian::DatabaseOpeningError&) {
    // Made while we looked: found at the next check.
  } catch (const Xapian::Error& e) {
    ioError(source_, e);
  }
}

bool QelIndexReader::refresh(bool force) {
  if (!force && Clock::now() - lastCheck_ < limits_.reopenInterval) return false;
  if (!opened_) {
    open();
    if (opened_) ++reopens_;
    return opened_;
  }
  lastCheck_ = Clock::now();
  try {
    if (!db_.reopen()) return false;
  } catch (const Xapian::Error& e) {
    ioError(source_, e);
  }
  ++reopens_;
  return true;
}

std::uint64_t QelIndexReader::documents() {
  refresh();
  if (!opened_) return 0;
  try {
    return db_.get_doccount();
  } catch (const Xapian::Error& e) {
    ioError(source_, e);
  }
}

QelSearchAnswer QelIndexReader::search(const QelSearchQuery& query) {
  const Clock::time_point start = Clock::now();
  refresh();
  QelSearchAnswer shards;  // the remote shards left out
  connectRemotes(shards);
  try {
    // A writer that commits twice while we read makes what we read go:
    // read again from the newest commit.
    for (int attempt = 1;; ++attempt) {
      Xapian::Database all;
      const unsigned local = opened_ ? source_.shards : 0;
      unsigned total = local;
      if (opened_) all = db_;
      for (Remote& r : remotes_) {
        if (!r.db) continue;
        all.add_database(*r.db);
        ++total;
      }
      try {
        QelSearchAnswer answer = searchOnce(query, total > 0 ? &all : nullptr, local, total);
        // Those searched answered: any reader may try them again at once.
        for (const Remote& r : remotes_) {
          if (r.db) source_.shardHealth->answered(r.address.text);
        }
        answer.missingShards = std::move(shards.missingShards);
        answer.milliseconds =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return answer;
      } catch (const Xapian::DatabaseModifiedError&) {
        if (attempt == 10) throw;
        refresh(true);
        for (Remote& r : remotes_) {
          try {
            if (r.db) r.db->reopen();
          } catch (const Xapian::Error& e) {
            failRemote(r, e.get_type() + std::string(": ") + e.get_msg(), shards);
          }
        }
      } catch (const Xapian::Error& e) {
        if (total == local) throw;  // no remote shard in it
        // Xapian does not say which shard failed, and a shard that did
        // answer may have left its answer unread on its connection: each
        // remote one is connected anew (a round trip), and one that cannot
        // be is left out; when all can, the failure is the search's on a
        // remote shard, and they are all left out. Each turn leaves one out
        // at least.
        bool named = false;
        for (Remote& r : remotes_) {
          if (!r.db) continue;
          r.db.reset();
          try {
            r.db = Xapian::Remote::open(r.address.host, r.address.port, source_.remoteTimeoutMs,
                                        source_.remoteTimeoutMs);
          } catch (const Xapian::Error& probe) {
            failRemote(r, probe.get_type() + std::string(": ") + probe.get_msg(), shards);
            named = true;
          }
        }
        if (!named && opened_) {
          // Before the remote shards are blamed: the same search on the
          // local shards alone, whose failure is the local index's (503).
          Xapian::Database localOnly = db_;
          searchOnce(query, &localOnly, local, local);
        }
        for (Remote& r : remotes_) {
          if (r.db && !named) failRemote(r, e.get_type() + std::string(": ") + e.get_msg(), shards);
        }
      }
    }
  } catch (const Xapian::Error& e) {
    ioError(source_, e);
  }
}

// Searches `db` (none: nothing to search yet), made of the `local` shards
// and then remote ones, `total` in all: a hit's id is its docid in the
// local index (Xapian's interleaving), or in its remote one.
QelSearchAnswer QelIndexReader::searchOnce(const QelSearchQuery& q, Xapian::Database* db,
                                           unsigned local, unsigned total) {
  QelSearchAnswer answer;
  Xapian::QueryParser parser;
  if (!stemmer_.is_none()) {
    parser.set_stemmer(stemmer_);
    parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  }
  if (db) parser.set_database(*db);  // for wildcards
  // Each wildcard is a match over up to its share of the expansion: a
  // query of hundreds would hold a thread and memory for a minute.
  const unsigned wildcards = wildcardsOf(parse(parser, q));
  if (wildcards > limits_.maxWildcards) {
    throw QelQueryRefused(QelQueryRefused::Why::tooManyWildcards,
                          "the query holds " + std::to_string(wildcards) +
                              " wildcards (a word being typed counts as one); at most " +
                              std::to_string(limits_.maxWildcards) + " are searched");
  }
  // No database yet (before the indexer's first start): the query is
  // parsed, and nothing matches.
  if (!db) return answer;
  const unsigned expansion = std::max(1u, limits_.maxExpansion / std::max(1u, wildcards));
  Xapian::Enquire enquire(*db);
  enquire.set_weighting_scheme(Xapian::BM25Weight());
  // Equal weights in id order: a page never repeats or skips a document.
  enquire.set_docid_order(Xapian::Enquire::ASCENDING);
  enquire.set_time_limit(limits_.matchSeconds);
  Xapian::Query query;
  Xapian::MSet mset;
  for (int type :
       {Xapian::Query::WILDCARD_LIMIT_ERROR, Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT}) {
    parser.set_max_expansion(expansion, type);
    query = parse(parser, q);
    enquire.set_query(query);
    const Clock::time_point matchStart = Clock::now();
    try {
      mset = enquire.get_mset(q.offset, q.limit, limits_.checkAtLeast);
    } catch (const Xapian::WildcardError&) {
      answer.notices.push_back("a wildcard matches more than " + std::to_string(expansion) +
                               " words; its most frequent " + std::to_string(expansion) +
                               " were searched");
      continue;
    }
    if (std::chrono::duration<double>(Clock::now() - matchStart).count() >= limits_.matchSeconds) {
      answer.notices.push_back("the match ran past its time limit of " +
                               std::to_string(static_cast<int>(limits_.matchSeconds * 1000)) +
                               " ms; the total is a rough estimate");
    }
    break;
  }
  answer.estimated = mset.get_matches_estimated();
  QelHighlighter highlighter(query, stemmer_, q.prefix ? lastWordOf(q.text) : std::string());
  std::uint32_t rank = q.offset;
  for (Xapian::MSetIterator it = mset.begin(); it != mset.end(); ++it) {
    Xapian::Document doc = it.get_document();
    QelSearchHitOut hit;
    hit.rank = ++rank;
    const Xapian::docid docid = *it;
    const unsigned shard = (docid - 1) % total;
    const Xapian::docid inShard = (docid - 1) / total + 1;
    hit.id = static_cast<std::int32_t>(shard < local ? (inShard - 1) * local + shard + 1 : inShard);
    hit.percent = it.get_percent();
    hit.url = doc.get_value(kTextSlotUrl);
    hit.title = doc.get_value(kTextSlotTitle);
    hit.snippet = highlighter.snippet(doc.get_value(kTextSlotExcerpt));
    answer.hits.push_back(std::move(hit));
  }
  return answer;
}
