// SPDX-License-Identifier: GPL-2.0-or-later
// What the collector makes of a local file: whether it is a document (HTML,
// text, Markdown or PDF, by name and checked by content) and of which
// content type, and the URL it gets. Pure functions of names and bytes,
// used by the crawler and qelcollect put, tested on their own; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Bytes of a file's start that decide whether its content is text.
inline constexpr std::size_t kTextSniffBytes = 8192;
// The content type of a PDF as found; the store keeps its extracted text.
inline constexpr std::string_view kPdfContentType = "application/pdf";

// What a file's name says it may be.
enum class QelFileKind {
  html,      // .html, .htm, .xhtml
  text,      // .txt (HTML content makes it HTML)
  markdown,  // .md, .markdown
  pdf,       // .pdf
  anyText,   // no extension, or taken by an --include rule: text if its bytes are UTF-8
  none,      // scripts, style sheets, data, images, anything else: not a document
};

// The kind of a file from its name alone; `included` (an --include rule
// matched) makes a name of no document kind anyText.
QelFileKind qelFileKindByName(std::string_view fileName, bool included);

// A file's content type as a document, or why it is none.
struct QelDocumentType {
  std::string
      contentType;  // "text/html", "text/plain", "text/markdown", kPdfContentType; "" if none
  std::string why;  // when none: why, for a --verbose line
  bool document() const { return !contentType.empty(); }
};

// The type of a file of `kind` whose first bytes (up to kTextSniffBytes)
// are `start`. HTML, text and Markdown are taken in any encoding but never
// with NUL bytes; a .txt file that starts as an HTML page is HTML; a PDF
// must start with its header; anyText must be UTF-8 without NUL bytes (a
// sequence cut at the end of a full `start` counts as whole).
QelDocumentType qelDocumentType(QelFileKind kind, std::string_view start);
// The same from the file's name: `included` as for qelFileKindByName.
QelDocumentType qelDocumentType(std::string_view fileName, std::string_view start, bool included);

// `text` with every byte that a URL path cannot hold as it is written as
// %XX ('/' stays).
std::string qelUrlEncodePath(std::string_view text);

// The URL of a file at `relative` (with '/' between folders) below the
// crawled folder: `baseUrl` + "/" + relative (one slash between them); with
// no base, "file://" + the folder's absolute path.
std::string qelDocumentUrl(const std::string& baseUrl, const std::string& absoluteFolder,
                           const std::string& relative);
