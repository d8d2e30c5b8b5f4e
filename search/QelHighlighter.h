// SPDX-License-Identifier: GPL-2.0-or-later
// QelHighlighter: the snippet of a hit, cut from the text kept for snippets
// (the excerpt of index/text/QelTextIndexLayout.h) around the words a query
// matched, as HTML: every &, < and > of the text escaped, each matched word
// between <mark> and </mark>, white space made single blanks. Words are
// matched as the query parser made its terms: as they are, and through the
// index's stemmer ("Z" + stem). Built per query and used by the thread that
// searches (it remembers the words it has looked at: the same words come
// again and again in a page, and stemming them is most of its time).
#pragma once

#include <xapian.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

class QelHighlighter {
 public:
  // The terms of `query` (after parsing) with the index's `stemmer` (an
  // empty one for no stemming); with a `prefix` (lower-cased), the words it
  // begins match too (the word being typed).
  QelHighlighter(const Xapian::Query& query, const Xapian::Stem& stemmer, std::string prefix = {});

  // The snippet of `text`: at most about `bytes` bytes of it, from a little
  // before the first window that holds the most distinct matched words,
  // "..." where text was left out before or after. The start of the text
  // when nothing matches.
  std::string snippet(const std::string& text, std::size_t bytes = 200);

  // Whether a word, lower-cased, is one the query matched.
  bool matches(const std::string& lowerWord);

 private:
  Xapian::Stem stemmer_;
  bool stemming_;
  std::string prefix_;
  std::unordered_set<std::string> terms_;
  std::unordered_map<std::string, bool> seen_;  // words looked at: whether they match
};

// `text` with &, < and > as entities.
void qelAppendHtmlEscaped(std::string& out, const char* text, std::size_t size);
