// SPDX-License-Identifier: GPL-2.0-or-later
// QelCrawlFilter: the --include and --exclude rules of a crawl, read as
// rsync's filters: globs relative to the crawled folder, and the last rule
// that matches decides. A rule matches a file when its glob matches the
// file or one of the folders it is in (so "--exclude _sources" leaves out
// all below). A glob without '/' and "**" matches a name at any depth; one
// with them matches the path from the crawled folder (a leading '/' only
// anchors it there); a trailing '/' matches folders only. `*` and `?` stay
// within one name, `**` spans folders ("a/**/b" also matches "a/b"), and
// [abc], [a-z], [!x] are classes.
// Built once before the crawl, then read by the crawler's one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether `glob` matches all of `path` (see above for the syntax).
bool qelGlobMatch(std::string_view glob, std::string_view path);

class QelCrawlFilter {
 public:
  enum class Verdict { none, include, exclude };

  // Adds a rule after those added before (so it wins over them).
  void add(bool include, const std::string& glob);
  bool empty() const { return rules_.empty(); }

  // The verdict of the last rule that matches the file at `relative`
  // (folders separated by '/') or one of its folders; none when no rule
  // matches.
  Verdict verdict(std::string_view relative) const;

 private:
  struct Rule {
    bool include = false;
    std::string glob;
    bool foldersOnly = false;  // the glob ended in '/'
    bool wholePath = false;    // matched against the path, not a name
  };
  bool matches(const Rule& rule, std::string_view relative) const;

  std::vector<Rule> rules_;
};
