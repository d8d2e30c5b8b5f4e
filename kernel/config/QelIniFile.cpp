// SPDX-License-Identifier: GPL-2.0-or-later
// QelIniFile: reading and checking configuration values.
#include "kernel/config/QelIniFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kernel/lang/QelException.h"
#include "kernel/lang/QelMutex.h"

namespace {

// Removes blanks, tabs, CR and LF from both ends. A string made only of them becomes "".
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Edits (insertions, deletions, changes, letter case ignored) from a to b.
std::size_t distance(const std::string& a, const std::string& b) {
  // Levenshtein distance kept in a single row. `diagonal` holds the previous row's value at j-1
  // before it is overwritten. Letter case counts as the same, so "Port" and "port" are 0 apart.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// Starting `best` at 4 keeps only words within three edits. Ties keep the first word in the list.
// Exact matches are skipped, but a word that differs only in case is 0 edits away and wins, so
// "searchport" gives "searchPort".
std::string qelClosestWord(const std::string& word, const std::vector<std::string>& words) {
  std::string closest;
  std::size_t best = 4;  // more edits than three suggest nothing
  for (const std::string& w : words) {
    const std::size_t d = distance(word, w);
    if (d < best && w != word) {
      best = d;
      closest = w;
    }
  }
  return closest;
}

// errno is saved at once, before any later call can change it. Blank lines and lines starting with
// ';' or '#' are skipped. Keys before any [section] go to the section "".
QelIniFile::QelIniFile(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_);
  if (!in) {
    int err = errno;
    throw QelExcFatal(
        "Configuration", kErrConfigFile,
        "cannot read configuration file " + path_ + ": " + systemError("open", err).str());
  }
  std::string line;
  std::string current;
  std::map<std::pair<std::string, std::string>, int> lineOf;  // where each key was set
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    const auto eq = t.find('=');
    const auto close = t.find(']');
    // A header is '[' ... ']' with nothing after the ']'. Any other line starting with '[',
    // including one with text after the ']', is refused as a line that is neither a section, a
    // comment nor key = value.
    if (t[0] == '[' && close != std::string::npos && trim(t.substr(close + 1)).empty()) {
      current = trim(t.substr(1, close - 1));
      // Creates the section even when it has no keys, so text() reports a missing key there rather
      // than a missing section.
      sections_[current];
      continue;
    }
    if (t[0] == '[' || eq == std::string::npos || trim(t.substr(0, eq)).empty()) {
      throw QelExcFatal("Configuration", kErrConfigLine,
                        path_ + " line " + std::to_string(number) + ": \"" + t +
                            "\" is neither a [section], a comment nor key = value");
    }
    std::string value = t.substr(eq + 1);
    // A comment may follow the value after blank space.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if ((value[i] == ';' || value[i] == '#') &&
          (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) {
        value.resize(i);
        break;
      }
    }
    const std::string key = trim(t.substr(0, eq));
    // On a repeat, the entry records the earlier line and the current one, and then moves to the
    // current line. A third setting is then paired with the second, and the last value read is the
    // one stored.
    auto [at, fresh] = lineOf.emplace(std::make_pair(current, key), number);
    if (!fresh) {
      duplicates_.push_back({current, key, at->second, number});
      at->second = number;
    }
    sections_[current][key] = trim(value);
  }
}

std::vector<std::string> QelIniFile::sections() const {
  std::vector<std::string> out;
  for (const auto& [name, keys] : sections_) {
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

std::vector<std::string> QelIniFile::keys(const std::string& section) const {
  std::vector<std::string> out;
  auto s = sections_.find(section);
  if (s == sections_.end()) return out;
  for (const auto& [key, value] : s->second) out.push_back(key);
  return out;
}

namespace {
// The registry holds weak pointers, so it keeps no file alive. current() finds a file only while
// some holder still owns the copy that read() last stored.
struct Published {
  QelMutex m;
  std::map<std::string, std::weak_ptr<const QelIniFile>> files GUARDED_BY(m);
};
Published& published() {
  static auto* p = new Published;  // leaked: read while the process exits
  return *p;
}
}  // namespace

// The file is parsed before the lock is taken, so a parse error leaves the registry unchanged. A
// later read of the same path replaces the earlier entry.
std::shared_ptr<const QelIniFile> QelIniFile::read(const std::string& path) {
  auto file = std::make_shared<const QelIniFile>(path);
  Published& p = published();
  QelMutexLock lock(p.m);
  p.files[path] = file;
  return file;
}

// The lock is released at the end of the block, before read(), which takes the same mutex again. A
// path never read, or whose file no longer has an owner, is read anew.
std::shared_ptr<const QelIniFile> QelIniFile::current(const std::string& path) {
  {
    Published& p = published();
    QelMutexLock lock(p.m);
    auto it = p.files.find(path);
    if (it != p.files.end()) {
      if (auto file = it->second.lock()) return file;
    }
  }
  return read(path);
}

void QelIniFile::fail(unsigned long id, const std::string& section, const std::string& what) const {
  throw QelExcFatal("Configuration", id, path_ + ", section [" + section + "]: " + what);
}

const std::string& QelIniFile::text(const std::string& section, const std::string& key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) fail(kErrConfigSection, section, "the section is missing");
  auto k = s->second.find(key);
  if (k == s->second.end()) {
    const std::string typo = qelClosestWord(key, keys(section));
    fail(kErrConfigKey, section,
         "key " + key + " is missing" +
             (typo.empty() ? "" : " (the section has " + typo + ": is it a typing mistake?)"));
  }
  return k->second;
}

// Returns null for a missing section or key, and never throws. The pointer refers into this file's
// map and stays valid while the file lives.
const std::string* QelIniFile::find(const std::string& section, const std::string& key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

std::int32_t QelIniFile::int32(const std::string& section, const std::string& key) const {
  return int32InRange(section, key, INT32_MIN, INT32_MAX);
}

// First the value must be a whole 32-bit number with nothing after it, then it must lie in [min,
// max]. The two failures give different messages. For example bufferLimit = 0 with the range 1 to
// INT32_MAX is "outside 1 to 2147483647".
std::int32_t QelIniFile::int32InRange(const std::string& section, const std::string& key,
                                      std::int64_t min, std::int64_t max) const {
  const std::string& v = text(section, key);
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) {
    fail(kErrConfigValue, section,
         "key " + key + " = \"" + v + "\" is not a whole number that fits 32 bits");
  }
  if (n < min || n > max) {
    fail(kErrConfigValue, section,
         "key " + key + " = " + v + " is outside " + std::to_string(min) + " to " +
             std::to_string(max));
  }
  return static_cast<std::int32_t>(n);
}

// An empty value, trailing text, ERANGE from strtof, and "nan" or "inf" (refused by isfinite) all
// fail. For example "1e40" overflows a float and is refused.
float QelIniFile::real(const std::string& section, const std::string& key) const {
  const std::string& v = text(section, key);
  errno = 0;
  char* end = nullptr;
  float f = std::strtof(v.c_str(), &end);
  if (v.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(f)) {
    fail(kErrConfigValue, section, "key " + key + " = \"" + v + "\" is not a finite number");
  }
  return f;
}
