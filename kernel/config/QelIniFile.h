// SPDX-License-Identifier: GPL-2.0-or-later
// QelIniFile: the parsed content of a configuration file of the form
//   [section]
//   key = value      ; comment      # comment
// Read once; const afterwards, so any thread may read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The word of `words` that `word` is a few edits from (letter case
// ignored), or "" when none is close: what a typing mistake meant.
std::string qelClosestWord(const std::string& word, const std::vector<std::string>& words);

class QelIniFile {
 public:
  // Reads and parses `path`. Throws QelExcFatal: kErrConfigFile when the
  // file cannot be read, kErrConfigLine naming the line when one is neither
  // a section, a comment nor key = value.
  explicit QelIniFile(std::string path);

  // Reads `path` anew and makes it the file that current() hands out while
  // the result lives. Throws as the constructor does.
  static std::shared_ptr<const QelIniFile> read(const std::string& path);
  // The file that the last read() of `path` gave, while someone still holds
  // it; else it is read anew. So the configuration and the webspace of one
  // start share one reading of qel.ini. Any thread may call both.
  static std::shared_ptr<const QelIniFile> current(const std::string& path);

  const std::string& path() const { return path_; }

  // The value of `key` in `section`. Each throws QelExcFatal naming the file,
  // the section and the key when the section or key is missing (kErrConfigSection,
  // kErrConfigKey) or the value is not acceptable (kErrConfigValue).
  const std::string& text(const std::string& section, const std::string& key) const;
  // The sections, sorted.
  std::vector<std::string> sections() const;
  // The keys of `section`, sorted (none when it is absent).
  std::vector<std::string> keys(const std::string& section) const;
  // A key set twice in one section: the later line holds.
  struct Duplicate {
    std::string section, key;
    int firstLine, laterLine;
  };
  const std::vector<Duplicate>& duplicates() const { return duplicates_; }

  // The value of an optional key, or null when the section or key is absent.
  const std::string* find(const std::string& section, const std::string& key) const;
  std::int32_t int32(const std::string& section, const std::string& key) const;
  std::int32_t int32InRange(const std::string& section, const std::string& key, std::int64_t min,
                            std::int64_t max) const;
  float real(const std::string& section, const std::string& key) const;

 private:
  [[noreturn]] void fail(unsigned long id, const std::string& section,
                         const std::string& what) const;

  std::string path_;
  std::map<std::string, std::map<std::string, std::string>> sections_;
  std::vector<Duplicate> duplicates_;
};
