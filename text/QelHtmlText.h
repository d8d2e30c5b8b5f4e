// SPDX-License-Identifier: GPL-2.0-or-later
// QelHtmlText: a document's bytes turned into the text the engine indexes,
// on its own so that a test can feed it any bytes. HTML goes through
// libxml2's HTML parser with recovery on and network access off: its title,
// the description of its meta tags, and the text of its body (headings
// included), with script and style left out. Plain text passes through.
// Pure functions; any thread may call them.
#pragma once

#include <string>

struct QelHtmlText {
  std::string title;
  std::string description;  // <meta name="description" content="...">
  std::string body;         // the visible text, blocks separated by blanks
};

// The text of `bytes` as `contentType` says ("text/html" or anything else,
// taken as plain text). Never throws for what the bytes hold: empty,
// binary, broken markup and invalid UTF-8 give what the parser recovers
// (possibly nothing). Text that is not valid UTF-8 has its bad bytes
// replaced, so the result is always valid UTF-8.
QelHtmlText qelHtmlText(const std::string& bytes, const std::string& contentType);
