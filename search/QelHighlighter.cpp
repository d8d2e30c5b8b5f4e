// SPDX-License-Identifier: GPL-2.0-or-later
// QelHighlighter: words found with Xapian's Unicode classes, one pass to
// mark the matched ones, one window chosen, one pass to write it.
#include "search/QelHighlighter.h"

#include <algorithm>
#include <vector>

namespace {

struct Word {
  std::size_t begin, end;  // bytes of the text
  int term;                // index of the matched word among the distinct ones, or -1
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The words of `text`, as the term generator cuts them (letters, digits and
// the characters joining them), each with its lower-cased form.
std::vector<Word> wordsOf(const std::string& text, const QelHighlighter& h,
                          std::size_t& distinctTerms) {
  std::vector<Word> words;
  std::vector<std::string> distinct;
  Xapian::Utf8Iterator it(text), end;
  std::string lower;
  while (it != end) {
    if (!Xapian::Unicode::is_wordchar(*it)) {
      ++it;
      continue;
    }
    const std::size_t begin = static_cast<std::size_t>(it.raw() - text.data());
    lower.clear();
    while (it != end && Xapian::Unicode::is_wordchar(*it)) {
      Xapian::Unicode::append_utf8(lower, Xapian::Unicode::tolower(*it));
      ++it;
    }
    const std::size_t stop =
        it == end ? text.size() : static_cast<std::size_t>(it.raw() - text.data());
    int term = -1;
    if (h.matches(lower)) {
      auto at = std::find(distinct.begin(), distinct.end(), lower);
      term = static_cast<int>(at - distinct.begin());
      if (at == distinct.end()) distinct.push_back(lower);
    }
    words.push_back({begin, stop, term});
  }
  distinctTerms = distinct.size();
  return words;
}

// Appends text[from, to) escaped, white space runs made one blank.
void appendText(std::string& out, const std::string& text, std::size_t from, std::size_t to) {
  std::size_t run = from;
  for (std::size_t i = from; i < to; ++i) {
    if (!isSpace(text[i])) continue;
    qelAppendHtmlEscaped(out, text.data() + run, i - run);
    if (out.empty() || out.back() != ' ') out.push_back(' ');
    run = i + 1;
  }
  qelAppendHtmlEscaped(out, text.data() + run, to - run);
}

}  // namespace

void qelAppendHtmlEscaped(std::string& out, const char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    switch (text[i]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(text[i]);
    }
  }
}

QelHighlighter::QelHighlighter(const Xapian::Query& query, const Xapian::Stem& stemmer)
    : stemmer_(stemmer), stemming_(!stemmer.is_none()) {
  for (auto t = query.get_unique_terms_begin(); t != query.get_unique_terms_end(); ++t) {
    terms_.insert(*t);
  }
}

bool QelHighlighter::matches(const std::string& lowerWord) const {
  if (terms_.count(lowerWord)) return true;
  return stemming_ && terms_.count("Z" + stemmer_(lowerWord));
}

std::string QelHighlighter::snippet(const std::string& text, std::size_t bytes) const {
  std::size_t distinctTerms = 0;
  const std::vector<Word> words = wordsOf(text, *this, distinctTerms);
  std::string out;
  if (words.empty()) return out;
  // The words from `first` on that fit in `bytes`: the last of them, and
  // how many distinct matched words and matches they hold.
  std::vector<char> seen(distinctTerms);
  auto window = [&](std::size_t first, int& distinct, int& count) {
    std::fill(seen.begin(), seen.end(), 0);
    distinct = count = 0;
    std::size_t last = first;
    for (std::size_t k = first; k < words.size() && words[k].end - words[first].begin <= bytes;
         ++k) {
      last = k;
      if (words[k].term < 0) continue;
      ++count;
      if (!seen[static_cast<std::size_t>(words[k].term)]++) ++distinct;
    }
    return last;
  };
  // A window begins a little before a matched word; the one with the most
  // distinct matched words wins, then the one with the most matches, then
  // the earliest. Without a match, the start of the text.
  constexpr std::size_t kLead = 40;
  int distinct = 0, count = 0;
  std::size_t bestFirst = 0, bestLast = window(0, distinct, count);
  int bestDistinct = distinct, bestCount = count;
  for (std::size_t m = 0; m < words.size(); ++m) {
    if (words[m].term < 0) continue;
    std::size_t first = m;
    while (first > 0 && words[m].begin - words[first - 1].begin <= kLead) --first;
    const std::size_t last = window(first, distinct, count);
    if (distinct > bestDistinct || (distinct == bestDistinct && count > bestCount)) {
      bestDistinct = distinct;
      bestCount = count;
      bestFirst = first;
      bestLast = last;
    }
  }
  if (bestFirst > 0) out += "...";
  std::size_t at = words[bestFirst].begin;
  for (std::size_t k = bestFirst; k <= bestLast; ++k) {
    appendText(out, text, at, words[k].begin);
    if (words[k].term >= 0) out += "<mark>";
    appendText(out, text, words[k].begin, words[k].end);
    if (words[k].term >= 0) out += "</mark>";
    at = words[k].end;
  }
  if (bestLast + 1 < words.size()) {
    out += "...";
  } else {
    appendText(out, text, at, text.size());
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}
