// SPDX-License-Identifier: GPL-2.0-or-later
// QelHighlighter: words found with Xapian's Unicode classes, one pass to
// mark the matched ones, one window chosen, one pass to write it.
#include "search/QelHighlighter.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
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
// ASCII letters, digits and '_': word characters without decoding.
bool asciiWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The words of `text`, as the term generator cuts them (letters, digits and
// the characters joining them), each looked up lower-cased. ASCII takes a
// fast path; other characters go through Xapian's Unicode classes.
std::vector<Word> wordsOf(const std::string& text, QelHighlighter& h, std::size_t& distinctTerms) {
  std::vector<Word> words;
  std::unordered_map<std::string, int> distinct;  // matched word -> its index
  std::string lower;
  const std::size_t n = text.size();
  // The character at `i`: its code point and byte length.
  auto at = [&](std::size_t i, unsigned& cp) -> std::size_t {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      cp = c;
      return 1;
    }
    Xapian::Utf8Iterator it(text.data() + i, n - i);
    cp = *it;
    ++it;
    const char* next = it.raw();
    return it == Xapian::Utf8Iterator() ? n - i
                                        : static_cast<std::size_t>(next - (text.data() + i));
  };
  auto isWord = [](unsigned cp) {
    return cp < 0x80 ? asciiWordChar(static_cast<unsigned char>(cp))
                     : Xapian::Unicode::is_wordchar(cp);
  };
  std::size_t i = 0;
  while (i < n) {
    unsigned cp;
    std::size_t len = at(i, cp);
    if (!isWord(cp)) {
      i += len;
      continue;
    }
    const std::size_t begin = i;
    lower.clear();
    while (i < n) {
      len = at(i, cp);
      if (!isWord(cp)) break;
      if (cp < 0x80) {
        lower.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
      } else {
        Xapian::Unicode::append_utf8(lower, Xapian::Unicode::tolower(cp));
      }
      i += len;
    }
    int term = -1;
    if (h.matches(lower)) {
      term = distinct.try_emplace(lower, static_cast<int>(distinct.size())).first->second;
    }
    words.push_back({begin, i, term});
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

QelHighlighter::QelHighlighter(const Xapian::Query& query, const Xapian::Stem& stemmer,
                               std::string prefix)
    : stemmer_(stemmer), stemming_(!stemmer.is_none()), prefix_(std::move(prefix)) {
  for (auto t = query.get_unique_terms_begin(); t != query.get_unique_terms_end(); ++t) {
    terms_.insert(*t);
  }
}

bool QelHighlighter::matches(const std::string& lowerWord) {
  auto [at, fresh] = seen_.try_emplace(lowerWord, false);
  if (fresh) {
    bool match = terms_.count(lowerWord) ||
                 (!prefix_.empty() && lowerWord.compare(0, prefix_.size(), prefix_) == 0);
    if (!match && stemming_) {
      std::string stemmed(1, 'Z');  // the parser's prefix of a stemmed term
      stemmed += stemmer_(lowerWord);
      match = terms_.count(stemmed) > 0;
    }
    at->second = match;
  }
  return at->second;
}

std::string QelHighlighter::snippet(const std::string& text, std::size_t bytes) {
  std::size_t distinctTerms = 0;
  const std::vector<Word> words = wordsOf(text, *this, distinctTerms);
  std::string out;
  if (words.empty()) return out;
  // The words from `first` on that fit in `bytes`: the last of them, and
  // how many distinct matched words and matches they hold.
  // seen[t] == pass: matched word t already counted in this window (a
  // pass number per window, so nothing is cleared between windows).
  std::vector<std::size_t> seen(distinctTerms, 0);
  std::size_t pass = 0;
  auto window = [&](std::size_t first, int& distinct, int& count) {
    ++pass;
    distinct = count = 0;
    std::size_t last = first;
    for (std::size_t k = first; k < words.size() && words[k].end - words[first].begin <= bytes;
         ++k) {
      last = k;
      if (words[k].term < 0) continue;
      ++count;
      std::size_t& mark = seen[static_cast<std::size_t>(words[k].term)];
      if (mark != pass) {
        mark = pass;
        ++distinct;
      }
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
