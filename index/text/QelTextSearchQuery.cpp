// SPDX-License-Identifier: GPL-2.0-or-later
// A search of a text index through Xapian's Enquire.
#include "index/text/QelTextSearchQuery.h"

#include <xapian.h>

#include <optional>

#include "index/QelIndexFiles.h"
#include "index/text/QelTextIndexLayout.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"

namespace {

// `text` with every run of white space made one blank: a snippet is one line.
std::string oneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Leading white space is dropped because `out` is still empty, and each later run becomes one
  // blank, so a trailing run leaves one blank: "  a\n\tb " gives "a b ".
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
  return out;
}

// Only an info file whose engine is "text" passes; an absent file or an index of another engine
// both throw kErrIndexMissing.
QelIndexInfoFile textInfo(const QelString& name, const std::string& folder) {
  std::optional<QelIndexInfoFile> info = qelReadIndexInfo(name);
  if (!info || info->engine != "text") {
    throw QelExcFatal("TextSearch", kErrIndexMissing,
                      "there is no text index " + name.str() + " (folder " + folder + ")");
  }
  return *info;
}

QelSearchResult searchOnce(Xapian::Database& db, const QelIndexInfoFile& info,
                           const QelSearchRequest& request) {
  Xapian::QueryParser parser;
  Xapian::Stem stemmer;
  // "none" and "" both leave the default stemmer, which stems nothing; the same stemmer is passed
  // to the snippet so that its marks fall on the words the stemmed query matched.
  if (!info.language.empty() && info.language != "none") {
    stemmer = Xapian::Stem(info.language);
    parser.set_stemmer(stemmer);
    parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  }
  parser.set_database(db);  // for wildcards
  Xapian::Query query;
  try {
    query = parser.parse_query(
        request.query, Xapian::QueryParser::FLAG_DEFAULT | Xapian::QueryParser::FLAG_WILDCARD |
                           Xapian::QueryParser::FLAG_PHRASE | Xapian::QueryParser::FLAG_BOOLEAN |
                           Xapian::QueryParser::FLAG_LOVEHATE);
  } catch (const Xapian::QueryParserError& e) {
    throw QelExcFatal("TextSearch", kErrIndexQuery,
                      "the query \"" + request.query + "\" cannot be parsed: " + e.get_msg());
  }
  Xapian::Enquire enquire(db);
  enquire.set_query(query);
  enquire.set_weighting_scheme(Xapian::BM25Weight());
  Xapian::MSet mset = enquire.get_mset(request.offset, request.limit);
  QelSearchResult result;
  result.estimated = mset.get_matches_estimated();
  // Ranks continue from the offset: with offset 20 and limit 10 the hits are ranked 21 to 30.
  std::uint32_t rank = request.offset;
  for (Xapian::MSetIterator it = mset.begin(); it != mset.end(); ++it) {
    Xapian::Document doc = it.get_document();
    QelSearchHit hit;
    hit.rank = ++rank;
    hit.id = static_cast<std::int32_t>(*it);
    hit.percent = it.get_percent();
    hit.url = doc.get_value(kTextSlotUrl);
    hit.title = doc.get_value(kTextSlotTitle);
    // The snippet is cut from the stored excerpt value, not from the document itself, to about 200
    // bytes, then flattened to one line.
    hit.snippet = oneLine(
        mset.snippet(doc.get_value(kTextSlotExcerpt), 200, stemmer,
                     Xapian::MSet::SNIPPET_BACKGROUND_MODEL | Xapian::MSet::SNIPPET_EXHAUSTIVE,
                     request.markStart, request.markEnd, "..."));
    result.hits.push_back(std::move(hit));
  }
  return result;
}

}  // namespace

QelSearchResult qelSearchTextIndex(const QelString& indexName, const QelSearchRequest& request) {
  const std::string folder = qelIndexFolder(indexName);
  const QelIndexInfoFile info = textInfo(indexName, folder);
  const std::string path = qelTextDatabaseFolder(folder);
  try {
    // Before the indexer's first start there is no database: nothing matches,
    // and the query is still parsed.
    Xapian::Database db;
    if (qelFileExists(path)) db = Xapian::Database(path);
    // A writer that commits twice while we read makes what we read go:
    // read again from the newest commit.
    for (int attempt = 1;; ++attempt) {
      try {
        return searchOnce(db, info, request);
      } catch (const Xapian::DatabaseModifiedError&) {
        // On the tenth failure the DatabaseModifiedError is rethrown; since it is a Xapian::Error,
        // the outer catch turns it into kErrIndexIo.
        if (attempt == 10) throw;
        // reopen moves the reader to the newest commit, and the whole search, parsing included,
        // runs again on it.
        db.reopen();
      }
    }
  } catch (const Xapian::Error& e) {
    // This also covers a database folder that exists but cannot be opened.
    throw QelExcFatal("TextSearch", kErrIndexIo,
                      "index " + indexName.str() + ": " + e.get_type() + ": " + e.get_msg());
  }
}
