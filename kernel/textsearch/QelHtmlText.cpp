// QelHtmlText: HTML to text through libxml2's HTML parser.
#include "kernel/textsearch/QelHtmlText.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Elements whose content is no visible text.
bool skipped(const char* name) {
  // These elements are not walked: they give neither text nor word breaks. meta is handled before
  // this test.
  static const char* const names[] = {"script", "style",  "template", "noscript", "object",
                                      "applet", "iframe", "svg",      "math"};
  for (const char* n : names) {
    if (std::strcmp(name, n) == 0) return true;
  }
  return false;
}

// Elements that end a word: text on either side of them is two words.
bool block(const char* name) {
  static const char* const names[] = {
      "address", "article", "aside", "blockquote", "body",     "br",         "caption",
      "dd",      "div",     "dl",    "dt",         "fieldset", "figcaption", "figure",
      "footer",  "form",    "h1",    "h2",         "h3",       "h4",         "h5",
      "h6",      "header",  "hr",    "li",         "main",     "nav",        "ol",
      "option",  "p",       "pre",   "section",    "table",    "td",         "th",
      "title",   "tr",      "ul",    "img",        "input",    "select",     "textarea"};
  for (const char* n : names) {
    if (std::strcmp(name, n) == 0) return true;
  }
  return false;
}

// Exactly h1 to h6; "h7" and "h12" fail.
bool heading(const char* name) {
  return name[0] == 'h' && name[1] >= '1' && name[1] <= '6' && name[2] == '\0';
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Appends `text` to `out` with every run of white space made one blank.
void appendText(std::string& out, const char* text) {
  // A blank is never put first or doubled. "  a \n b" into an empty string gives "a b"; a trailing
  // blank is left for trim.
  for (const char* p = text; *p != '\0'; ++p) {
    if (space(*p)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(*p);
    }
  }
}

// Adds at most one blank, and none at the start.
void endWord(std::string& out) {
  if (!out.empty() && out.back() != ' ') out.push_back(' ');
}

void trim(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && s[start] == ' ') ++start;
  s.erase(0, start);
}

const char* nameOf(const xmlNode* node) {
  return node->name ? reinterpret_cast<const char*>(node->name) : "";
}

// The value of attribute `attr` of `node` ("" when absent).
std::string attribute(xmlNode* node, const char* attr) {
  // xmlGetProp returns a copy that the caller frees with xmlFree.
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(attr));
  if (!value) return "";
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

// `b` must be lower case; only ASCII letters of `a` are folded, so "Description" matches
// "description".
bool equalsIgnoringCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Walks the tree without recursion (a deeply nested page cannot exhaust
// the stack), collecting the parts of the text.
void collect(xmlNode* root, QelHtmlText& out) {
  // Counters rather than flags, so a heading inside a heading still closes right. They rise only
  // on descending, which pairs each rise with the fall on leaving.
  int inTitle = 0;
  int inHeading = 0;
  xmlNode* node = root;
  while (node) {
    bool descend = false;
    if (node->type == XML_ELEMENT_NODE) {
      const char* name = nameOf(node);
      // A meta gives only its content, and only when its name is description; several are kept
      // apart by a blank.
      if (std::strcmp(name, "meta") == 0) {
        if (equalsIgnoringCase(attribute(node, "name"), "description")) {
          endWord(out.description);
          appendText(out.description, attribute(node, "content").c_str());
        }
      } else if (!skipped(name)) {
        // An empty block element still ends a word: <br/> between "a" and "b" gives "a b".
        descend = node->children != nullptr;
        if (block(name)) endWord(out.body);
        if (descend && std::strcmp(name, "title") == 0) ++inTitle;
        if (descend && heading(name)) {
          ++inHeading;
          endWord(out.headings);
        }
      }
    } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) &&
               node->content) {
      const char* text = reinterpret_cast<const char*>(node->content);
      // Title text goes only to title, never to body.
      if (inTitle > 0) {
        appendText(out.title, text);
      } else {
        appendText(out.body, text);
        // Heading text goes to both body and headings.
        if (inHeading > 0) appendText(out.headings, text);
      }
    }
    if (descend) {
      node = node->children;
      continue;
    }
    // Up until a node has a next sibling, leaving the elements on the way.
    while (node) {
      // Same test as for descending, so every counter fall and body break matches one made on the
      // way in.
      if (node->type == XML_ELEMENT_NODE && !skipped(nameOf(node)) && node->children) {
        const char* name = nameOf(node);
        if (std::strcmp(name, "title") == 0) --inTitle;
        if (heading(name)) --inHeading;
        if (block(name)) endWord(out.body);
      }
      // The walk ends at root and never visits root's siblings.
      if (node == root) return;
      if (node->next) {
        node = node->next;
        break;
      }
      node = node->parent;
    }
  }
}

}  // namespace

std::string qelValidUtf8(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Bytes below 0x80 are copied. C2–DF, E0–EF and F0–F4 start sequences of 2, 3 and 4 bytes; any
  // other byte (C0, C1, F5–FF, a stray continuation) gets len 0 and is replaced.
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // A sequence cut off by the end of the text is invalid.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      out.append(kReplacement);
      // Only the lead byte is consumed; the bytes after it are looked at anew, so E0 80 80 gives
      // three replacements.
      ++i;
    }
  }
  return out;
}

QelHtmlText qelHtmlText(const std::string& bytes, const std::string& contentType) {
  QelHtmlText out;
  // A prefix test: "text/html; charset=utf-8" counts as HTML, "TEXT/HTML" does not. Any other type
  // keeps the bytes as the body, made valid.
  if (contentType.rfind("text/html", 0) != 0) {
    out.body = qelValidUtf8(bytes);
    return out;
  }
  static std::once_flag init;
  // std::call_once runs xmlInitParser once, even when threads race here.
  std::call_once(init, [] { xmlInitParser(); });
  if (bytes.empty()) return out;
  // htmlReadMemory takes an int length, so a longer input is parsed only up to its first INT_MAX
  // bytes.
  const int size =
      bytes.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes.size());
  std::unique_ptr<xmlDoc, DocFree> doc(htmlReadMemory(
      bytes.data(), size, nullptr, nullptr,
      HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING));
  // When parsing fails, every part of the result is empty.
  if (!doc) return out;
  if (xmlNode* root = xmlDocGetRootElement(doc.get())) collect(root, out);
  // Each part is trimmed and then made valid UTF-8.
  for (std::string* part : {&out.title, &out.description, &out.headings, &out.body}) {
    trim(*part);
    *part = qelValidUtf8(*part);
  }
  return out;
}
