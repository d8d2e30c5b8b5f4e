// SPDX-License-Identifier: GPL-2.0-or-later
// QelHtmlText: HTML to text through the events of libxml2's HTML parser.
#include "text/QelHtmlText.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "kernel/lang/QelUtf8.h"

namespace {

// Elements whose content is no visible text.
bool skipped(const char* name) {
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

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Appends the `length` bytes of `text` to `out` with every run of white
// space made one blank.
void appendText(std::string& out, const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (space(c)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
}

void endWord(std::string& out) {
  if (!out.empty() && out.back() != ' ') out.push_back(' ');
}

void trim(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && s[start] == ' ') ++start;
  s.erase(0, start);
}

bool equalsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char c = *a;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *b) return false;
  }
  return *a == *b;
}

const char* text(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// What the parser's events have shown so far: where in the page the next
// text goes. No tree is built: the parser hands each element and each run
// of text to the callbacks below as it reads them.
struct Walk {
  QelHtmlText* out;
  int skipping = 0;  // inside this many elements without visible text
  int inTitle = 0;
};

Walk& walkOf(void* context) {
  return *static_cast<Walk*>(static_cast<htmlParserCtxtPtr>(context)->_private);
}

void onStart(void* context, const xmlChar* element, const xmlChar** attributes) {
  Walk& w = walkOf(context);
  const char* name = text(element);
  if (w.skipping > 0) {
    if (skipped(name)) ++w.skipping;
    return;
  }
  if (std::strcmp(name, "meta") == 0) {
    const char* kind = nullptr;
    const char* content = nullptr;
    for (const xmlChar** a = attributes; a && a[0]; a += 2) {
      if (equalsIgnoringCase(text(a[0]), "name")) kind = text(a[1]);
      if (equalsIgnoringCase(text(a[0]), "content")) content = text(a[1]);
    }
    if (kind && equalsIgnoringCase(kind, "description")) {
      endWord(w.out->description);
      if (content) appendText(w.out->description, content, std::strlen(content));
    }
    return;
  }
  if (skipped(name)) {
    ++w.skipping;
    return;
  }
  if (block(name)) endWord(w.out->body);
  if (std::strcmp(name, "title") == 0) ++w.inTitle;
}

void onEnd(void* context, const xmlChar* element) {
  Walk& w = walkOf(context);
  const char* name = text(element);
  if (w.skipping > 0) {
    if (skipped(name)) --w.skipping;
    return;
  }
  if (std::strcmp(name, "title") == 0 && w.inTitle > 0) --w.inTitle;
  if (block(name)) endWord(w.out->body);
}

void onText(void* context, const xmlChar* characters, int length) {
  Walk& w = walkOf(context);
  if (w.skipping > 0 || length <= 0) return;
  const auto n = static_cast<std::size_t>(length);
  if (w.inTitle > 0) {
    appendText(w.out->title, text(characters), n);
  } else {
    appendText(w.out->body, text(characters), n);
  }
}

struct ContextFree {
  void operator()(htmlParserCtxtPtr context) const {
    if (context->myDoc) xmlFreeDoc(context->myDoc);
    htmlFreeParserCtxt(context);
  }
};

// libxml2's own lines (an encoding that does not fit the bytes, say) are
// dropped: the text is taken as far as it can be read, and a caller says
// what matters in its own words.
void dropLine(void*, const char*, ...) {}

}  // namespace

QelHtmlText qelHtmlText(const std::string& bytes, const std::string& contentType) {
  QelHtmlText out;
  if (contentType.rfind("text/html", 0) != 0) {
    out.body = qelValidUtf8(bytes);
    return out;
  }
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (bytes.empty()) return out;
  // Per thread in libxml2: only this thread's parse is quieted.
  xmlSetGenericErrorFunc(nullptr, dropLine);
  const int size =
      bytes.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes.size());
  std::unique_ptr<xmlParserCtxt, ContextFree> context(
      htmlCreateMemoryParserCtxt(bytes.data(), size));
  if (!context) return out;
  // Bytes that are UTF-8 are read as UTF-8: libxml2 takes a page that
  // declares no charset as Latin-1, which garbles every non-ASCII letter
  // of such a page (the crawler has found it to be UTF-8). Other bytes go
  // by the page's declaration, or Latin-1.
  if (qelIsValidUtf8(bytes)) xmlSwitchEncoding(context.get(), XML_CHAR_ENCODING_UTF8);
  htmlSAXHandler events;
  std::memset(&events, 0, sizeof events);
  events.startElement = onStart;
  events.endElement = onEnd;
  events.characters = onText;
  events.cdataBlock = onText;
  events.ignorableWhitespace = onText;
  events.initialized = 1;
  std::memcpy(context->sax, &events, sizeof events);
  Walk walk{&out};
  context->_private = &walk;
  htmlCtxtUseOptions(context.get(), HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                        HTML_PARSE_NOWARNING);
  htmlParseDocument(context.get());
  for (std::string* part : {&out.title, &out.description, &out.body}) {
    trim(*part);
    *part = qelValidUtf8(*part);
  }
  return out;
}
