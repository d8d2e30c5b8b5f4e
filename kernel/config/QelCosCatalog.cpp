// SPDX-License-Identifier: GPL-2.0-or-later
// QelCosCatalog: numbered message texts with positional arguments.
#include "kernel/config/QelCosCatalog.h"

#include <cstdlib>
#include <fstream>

#include "kernel/os/QelOsProcess.h"

// Tries program/../etc, then program/etc, and reads only the first file that opens. When neither
// opens, texts_ stays empty and path_ stays "", so every getMsg gives the fallback line.
QelCosCatalog::QelCosCatalog(const QelString& name) : name_(name.str()) {
  const std::string program = osProgramDirectory();
  for (const std::string& dir : {program + "/../etc", program + "/etc"}) {
    std::ifstream in(dir + "/" + name_ + ".cat");
    if (!in) continue;
    path_ = dir + "/" + name_ + ".cat";
    std::string line;
    while (std::getline(in, line)) {
      // Dropping a trailing '\r' lets files with CRLF line ends give the same texts.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      char* end = nullptr;
      // A line must start with a number; lines without one are skipped. The text is what follows
      // the number, without its leading blanks. A number that appears twice keeps its later text.
      unsigned long number = std::strtoul(line.c_str(), &end, 10);
      if (end == line.c_str()) continue;
      std::string text(end);
      auto start = text.find_first_not_of(" \t");
      texts_[number] = start == std::string::npos ? "" : text.substr(start);
    }
    return;
  }
}

QelString QelCosCatalog::getMsg(unsigned long number, const char* arg1, const char* arg2,
                                const char* arg3) const {
  // Null arguments stay in their slots so that "%2" still means arg2 when arg1 is null.
  std::vector<const char*> args = {arg1, arg2, arg3};
  return getMsg(number, args);
}

QelString QelCosCatalog::getMsg(unsigned long number, const std::vector<const char*>& args) const {
  auto it = texts_.find(number);
  // An unknown number still returns one line. For example number 12 with arguments "a" and "b" and
  // no file gives "message 12 of catalog NAME (catalog file not found): a, b", and null arguments
  // are skipped.
  if (it == texts_.end()) {
    std::string line = "message " + std::to_string(number) + " of catalog " + name_ +
                       (path_.empty() ? " (catalog file not found)" : " (not in " + path_ + ")");
    bool first = true;
    for (const char* a : args) {
      if (!a) continue;
      line += first ? ": " : ", ";
      line += a;
      first = false;
    }
    return QelString(line);
  }
  const std::string& text = it->second;
  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only "%%" and "%1" to "%9" are replaced. A '%' at the very end, "%0" or "%x" is copied as it
    // is. "%2" takes args[1], and a number past the list or a null argument inserts nothing.
    if (text[i] == '%' && i + 1 < text.size()) {
      char c = text[i + 1];
      if (c == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if (c >= '1' && c <= '9') {
        const std::size_t n = static_cast<std::size_t>(c - '1');
        if (n < args.size() && args[n]) out += args[n];
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return QelString(out);
}
