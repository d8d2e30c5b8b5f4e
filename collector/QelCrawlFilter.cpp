// SPDX-License-Identifier: GPL-2.0-or-later
// QelCrawlFilter: glob matching and the order of the rules.
#include "collector/QelCrawlFilter.h"

namespace {

// One character class at the start of `glob` ("[...]"), tried on `c`;
// `length` is set to the class's length, 0 when it is not closed (then '['
// is an ordinary character).
bool classMatches(std::string_view glob, char c, std::size_t& length) {
  // i starts at 1 to skip the '['. A ']' right after it (or after the negation) is taken
  // literally, because the loop only stops on ']' when i is past first.
  std::size_t i = 1;
  bool negate = false;
  if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  const std::size_t first = i;
  for (; i < glob.size() && (glob[i] != ']' || i == first); ++i) {
    // A range such as "[a-c]" on 'b' tests 'a' to 'c' and moves i past the range. A '-' followed
    // by ']' is a literal character instead.
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      if (c >= glob[i] && c <= glob[i + 2]) found = true;
      i += 2;
    } else if (glob[i] == c) {
      found = true;
    }
  }
  // No closing ']' was found, so length 0 tells the caller to treat '[' as an ordinary character.
  if (i >= glob.size()) {
    length = 0;
    return false;
  }
  length = i + 1;
  // A class never matches '/', so it cannot cross into another folder.
  return found != negate && c != '/';
}

}  // namespace

bool qelGlobMatch(std::string_view glob, std::string_view path) {
  while (!glob.empty()) {
    const char g = glob.front();
    // Extra stars after "**" are dropped, and a trailing "**" matches any rest, slashes included.
    // Otherwise "**" followed by other characters tries every suffix of path, across folders.
    if (g == '*' && glob.size() > 1 && glob[1] == '*') {
      std::string_view rest = glob.substr(2);
      while (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
      if (rest.empty()) return true;
      if (rest.front() == '/') {
        // "**/": no folder, or any number of whole folders.
        std::string_view after = rest.substr(1);
        if (qelGlobMatch(after, path)) return true;
        for (std::size_t i = 0; i < path.size(); ++i) {
          if (path[i] == '/' && qelGlobMatch(after, path.substr(i + 1))) return true;
        }
        return false;
      }
      for (std::size_t i = 0; i <= path.size(); ++i) {
        if (qelGlobMatch(rest, path.substr(i))) return true;
      }
      return false;
    }
    // A single '*' tries suffixes only up to the first '/': "*.txt" on "a/b.txt" tries "a/b.txt"
    // and "/b.txt", then stops at the slash and fails.
    if (g == '*') {
      std::string_view rest = glob.substr(1);
      for (std::size_t i = 0; i <= path.size(); ++i) {
        if (qelGlobMatch(rest, path.substr(i))) return true;
        if (i < path.size() && path[i] == '/') return false;
      }
      return false;
    }
    if (path.empty()) return false;
    if (g == '?') {
      if (path.front() == '/') return false;
      glob.remove_prefix(1);
    } else if (g == '[') {
      std::size_t length = 0;
      const bool ok = classMatches(glob, path.front(), length);
      if (length == 0) {
        if (path.front() != '[') return false;
        glob.remove_prefix(1);
      } else {
        if (!ok) return false;
        glob.remove_prefix(length);
      }
    } else {
      // A backslash makes the next character literal. A backslash as the last glob character
      // matches a literal backslash.
      if (g == '\\' && glob.size() > 1) glob.remove_prefix(1);  // an escaped character
      if (glob.front() != path.front()) return false;
      glob.remove_prefix(1);
    }
    path.remove_prefix(1);
  }
  // The glob matches only when it has consumed the whole path.
  return path.empty();
}

void QelCrawlFilter::add(bool include, const std::string& glob) {
  Rule r;
  r.include = include;
  r.glob = glob;
  // A trailing '/' limits the rule to folders, except for a glob that is "/" alone. "/build/"
  // becomes foldersOnly with the glob "/build"; its slash makes it whole-path, and with the slash
  // removed it matches the folder "build" at the top, but not "src/build".
  if (r.glob.size() > 1 && r.glob.back() == '/') {
    r.foldersOnly = true;
    r.glob.pop_back();
  }
  // wholePath is decided before the leading slash is removed, so a leading slash alone anchors a
  // rule to the whole relative path.
  r.wholePath = r.glob.find('/') != std::string::npos || r.glob.find("**") != std::string::npos;
  if (!r.glob.empty() && r.glob.front() == '/') r.glob.erase(0, 1);
  rules_.push_back(std::move(r));
}

// For "a/b/c.txt" it tries "a/b/c.txt", then "a/b", then "a". foldersOnly rules skip the first
// try, and each try matches the whole prefix or only its last name, as wholePath says.
bool QelCrawlFilter::matches(const Rule& rule, std::string_view relative) const {
  // The file itself, then each folder on its way, nearest first.
  std::size_t end = relative.size();
  bool folder = false;
  for (;;) {
    if (!(rule.foldersOnly && !folder)) {
      const std::string_view path = relative.substr(0, end);
      const std::size_t slash = path.rfind('/');
      const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
      if (qelGlobMatch(rule.glob, rule.wholePath ? path : name)) return true;
    }
    // The search starts one character before end, so it finds the slash in front of the current
    // last name.
    const std::size_t slash = relative.rfind('/', end == 0 ? 0 : end - 1);
    if (slash == std::string_view::npos || end == 0) return false;
    end = slash;
    folder = true;
  }
}

QelCrawlFilter::Verdict QelCrawlFilter::verdict(std::string_view relative) const {
  // Rules are tried from the last added backward, so a later rule overrides an earlier one. none
  // means no rule matched.
  for (auto r = rules_.rbegin(); r != rules_.rend(); ++r) {
    if (matches(*r, relative)) return r->include ? Verdict::include : Verdict::exclude;
  }
  return Verdict::none;
}
