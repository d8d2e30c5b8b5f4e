// SPDX-License-Identifier: GPL-2.0-or-later
// The files of a text index beside its info file, shared by the engine that
// writes them and the tools that read them: the scheduled logs in
// generations, the database's folder, the position committed with the
// documents and the value slots of a document. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct QelHtmlText;

// <folder>/scheduled-<generation>.log
std::string qelTextLogPath(const std::string& folder, std::uint64_t generation);
// The generations of the logs in `folder`, oldest first.
std::vector<std::uint64_t> qelTextLogGenerations(const std::string& folder);
// <folder>/xapian
std::string qelTextDatabaseFolder(const std::string& folder);

// How far the logs are indexed and committed: every record before `offset`
// of log `generation` (and of older ones), and `skip` records after it.
// Generation 0: nothing committed yet.
struct QelTextPosition {
  std::uint64_t generation = 0;
  std::uint64_t offset = 0;
  std::uint64_t skip = 0;
};
inline constexpr const char* kTextPositionKey = "qel.position";
std::string qelEncodeTextPosition(const QelTextPosition& p);
// Generation 0 for an empty or unreadable text.
QelTextPosition qelDecodeTextPosition(const std::string& text);

// The unique term that names document `id` for Xapian's own tools: "Q<id>".
std::string qelTextIdTerm(std::int32_t id);

// Value slots of an indexed document.
inline constexpr unsigned kTextSlotUrl = 0;
inline constexpr unsigned kTextSlotTitle = 1;
inline constexpr unsigned kTextSlotExcerpt = 2;  // the text that snippets are cut from
// The text kept for snippets: the description and the start of the body,
// at most this many bytes, cut at a character's boundary.
inline constexpr std::size_t kTextExcerptBytes = 8192;
std::string qelTextExcerpt(const QelHtmlText& text);
