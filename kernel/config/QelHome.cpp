// SPDX-License-Identifier: GPL-2.0-or-later
// Home directory and program location.
#include "kernel/config/QelHome.h"

#include <cstdlib>

// An unset or empty QEL_HOME gives ".". Trailing slashes are removed but a lone "/" is kept, so
// "/srv/qel//" becomes "/srv/qel".
std::string qelHomeDirectory() {
  const char* home = std::getenv("QEL_HOME");
  std::string dir = (home && *home) ? home : ".";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string qelHomePath(const std::string& name) { return qelHomeDirectory() + "/" + name; }

// Checks in order: empty, "." or "..", length over kMaxFolderNameBytes, then each byte. "." and
// ".." are only made of allowed bytes, so they must be caught by name. Bytes outside ASCII fail
// the range tests.
std::string qelFolderNameProblem(const std::string& name) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "is not a folder name (\"" + name + "\")";
  if (name.size() > kMaxFolderNameBytes) {
    return "is longer than " + std::to_string(kMaxFolderNameBytes) + " bytes";
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) {
      return "\"" + name +
             "\" may hold only letters, digits, '-', '_' and '.' (one folder name, no '/')";
    }
  }
  return "";
}

bool qelValidFolderName(const std::string& name) { return qelFolderNameProblem(name).empty(); }
