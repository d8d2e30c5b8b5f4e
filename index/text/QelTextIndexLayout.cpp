// SPDX-License-Identifier: GPL-2.0-or-later
// The files of a text index: names, the committed position, the excerpt.
#include "index/text/QelTextIndexLayout.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "kernel/os/QelFile.h"
#include "text/QelHtmlText.h"

std::string qelTextLogPath(const std::string& folder, std::uint64_t generation) {
  // Generation 3 of folder f gives "f/scheduled-3.log".
  return folder + "/scheduled-" + std::to_string(generation) + ".log";
}

std::vector<std::uint64_t> qelTextLogGenerations(const std::string& folder) {
  std::vector<std::uint64_t> out;
  for (const std::string& name : qelListFolder(folder)) {
    unsigned long long g = 0;
    char tail[8] = {};
    if (std::sscanf(name.c_str(), "scheduled-%llu.%4s", &g, tail) == 2 &&
        std::string(tail) == "log" && name == "scheduled-" + std::to_string(g) + ".log" && g > 0) {
      out.push_back(g);
    }
  }
  // The sort is numeric, so generation 10 comes after 9.
  std::sort(out.begin(), out.end());
  return out;
}

std::string qelTextDatabaseFolder(const std::string& folder) { return folder + "/xapian"; }

std::string qelEncodeTextPosition(const QelTextPosition& p) {
  // The position {2, 4096, 3} encodes as "2 4096 3".
  return std::to_string(p.generation) + " " + std::to_string(p.offset) + " " +
         std::to_string(p.skip);
}

QelTextPosition qelDecodeTextPosition(const std::string& text) {
  unsigned long long g = 0, offset = 0, skip = 0;
  // Text holding fewer than three numbers yields the default position, with generation 0.
  if (std::sscanf(text.c_str(), "%llu %llu %llu", &g, &offset, &skip) != 3) return {};
  return QelTextPosition{g, offset, skip};
}

std::string qelTextIdTerm(std::int32_t id) { return "Q" + std::to_string(id); }

std::string qelTextExcerpt(const QelHtmlText& text) {
  std::string out = text.description;
  if (!out.empty() && !text.body.empty()) out += " ";
  out += text.body;
  if (out.size() <= kTextExcerptBytes) return out;
  std::size_t cut = kTextExcerptBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}
