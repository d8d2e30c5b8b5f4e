// SPDX-License-Identifier: GPL-2.0-or-later
// Content types and URLs of local files.
#include "collector/QelDocumentFiles.h"

#include <algorithm>
#include <cctype>

#include "kernel/lang/QelPercent.h"

namespace {

std::string lowerExtension(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF); with
// `cut`, a sequence cut by the end of `s` counts as valid.
bool isUtf8(std::string_view s, bool cut) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return cut;  // cut at the end of the sniffed part
      auto d = static_cast<unsigned char>(s[i + k]);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// Whether text starts as an HTML page does: a doctype or an html element
// after an optional byte order mark, blanks and comments are not looked at.
bool startsAsHtml(std::string_view s) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  std::string head(s.substr(0, 14));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return head.rfind("<!doctype html", 0) == 0 || head.rfind("<html", 0) == 0;
}

}  // namespace

QelFileKind qelFileKindByName(std::string_view fileName, bool included) {
  const std::string ext = lowerExtension(fileName);
  if (ext == "html" || ext == "htm" || ext == "xhtml") return QelFileKind::html;
  if (ext == "txt") return QelFileKind::text;
  if (ext == "md" || ext == "markdown") return QelFileKind::markdown;
  if (ext == "pdf") return QelFileKind::pdf;
  if (ext.empty() || included) return QelFileKind::anyText;
  return QelFileKind::none;
}

QelDocumentType qelDocumentType(QelFileKind kind, std::string_view start) {
  const bool nul = start.find('\0') != std::string_view::npos;
  switch (kind) {
    case QelFileKind::html:
      if (nul) return {"", "binary (NUL bytes) in a file named as HTML"};
      return {"text/html", ""};
    case QelFileKind::text:
      if (nul) return {"", "binary (NUL bytes) in a file named as text"};
      return {startsAsHtml(start) ? "text/html" : "text/plain", ""};
    case QelFileKind::markdown:
      if (nul) return {"", "binary (NUL bytes) in a file named as Markdown"};
      return {"text/markdown", ""};
    case QelFileKind::pdf:
      // A PDF's header may follow up to 1024 bytes of anything.
      if (start.substr(0, 1024).find("%PDF-") == std::string_view::npos) {
        return {"", "no PDF header in a file named as PDF"};
      }
      return {std::string(kPdfContentType), ""};
    case QelFileKind::anyText:
      if (nul || !isUtf8(start, start.size() >= kTextSniffBytes)) return {"", "binary"};
      return {"text/plain", ""};
    case QelFileKind::none:
      break;
  }
  return {"", "not a document type (a script, style sheet, data or binary file)"};
}

QelDocumentType qelDocumentType(std::string_view fileName, std::string_view start, bool included) {
  return qelDocumentType(qelFileKindByName(fileName, included), start);
}

std::string qelUrlEncodePath(std::string_view text) {
  // A path keeps its separators and the sub-delimiters a path may hold.
  return qelPercentEncode(text, "/!$&'()*+,;=:@");
}

std::string qelDocumentUrl(const std::string& baseUrl, const std::string& absoluteFolder,
                           const std::string& relative) {
  std::string base = baseUrl.empty() ? "file://" + qelUrlEncodePath(absoluteFolder) : baseUrl;
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base + qelUrlEncodePath(relative);
}
