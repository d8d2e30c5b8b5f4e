// SPDX-License-Identifier: GPL-2.0-or-later
// HTML to text: the parts of a page, and bytes of any kind that must give
// valid UTF-8 without a crash.
#include <gtest/gtest.h>

#include <string>

#include "kernel/lang/QelUtf8.h"
#include "text/QelHtmlText.h"

namespace {

// One row of the table: the page bytes and their content type, then the title, description and
// body qelHtmlText must give; what only labels a failure.
struct Case {
  const char* what;
  std::string bytes;
  const char* contentType;
  const char* title;
  const char* description;
  const char* body;
};

// The expected values show how text is shaped: runs of spaces fold to one and ends are trimmed ("
// The  Title " gives "The Title"). A block element such as p, li or td ends a word, while b or i
// joins its text to its neighbour ("four<i>five</i>" gives "fourfive").
TEST(HtmlTextTest, PartsOfAPage) {
  const Case cases[] = {
      {"a whole page",
       "<html><head><title> The  Title </title>"
       "<meta name=\"Description\" content=\"what it is about\"></head>"
       "<body><h1>Main heading</h1><p>First <b>bold</b>word.</p><p>Second</p></body></html>",
       "text/html", "The Title", "what it is about", "Main heading First boldword. Second"},
      {"script and style are no text",
       "<body><script>var hidden = 1;</script><style>p{color:red}</style>seen</body>", "text/html",
       "", "", "seen"},
      {"blocks end words, inline elements do not",
       "<ul><li>one</li><li>two</li></ul>three<br>four<i>five</i>", "text/html", "", "",
       "one two three fourfive"},
      {"entities are decoded", "<p>caf&eacute; &amp; &lt;tea&gt;</p>", "text/html", "", "",
       "caf\xC3\xA9 & <tea>"},
      {"broken markup is recovered", "<p>open <b>never closed</p></span><p>tail<td>cell",
       "text/html", "", "", "open never closed tail cell"},
      {"an empty title element is no title", "<title></title><h2></h2>text", "text/html", "", "",
       "text"},
      {"plain text passes through", "a <b>not markup</b>\n", "text/plain", "", "",
       "a <b>not markup</b>\n"},
      {"declared Latin-1 is read as such", "<meta charset=\"iso-8859-1\"><p>caf\xE9</p>",
       "text/html", "", "", "caf\xC3\xA9"},
      // The crawler takes a file without a declared charset when it is
      // UTF-8: read as such, not as Latin-1 (libxml2's default).
      {"undeclared UTF-8 is read as such", "<title>Stra\xC3\x9F\x65</title><p>caf\xC3\xA9</p>",
       "text/html", "Stra\xC3\x9F\x65", "", "caf\xC3\xA9"},
      {"UTF-8 in a page declared UTF-8", "<meta charset=\"utf-8\"><p>caf\xC3\xA9</p>", "text/html",
       "", "", "caf\xC3\xA9"},
      {"undeclared bytes that are not UTF-8 stay Latin-1", "<p>caf\xE9</p>", "text/html", "", "",
       "caf\xC3\xA9"},
  };
  // Every row is checked on its own, so one bad row does not hide the others.
  for (const Case& c : cases) {
    QelHtmlText t = qelHtmlText(c.bytes, c.contentType);
    EXPECT_EQ(t.title, c.title) << c.what;
    EXPECT_EQ(t.description, c.description) << c.what;
    EXPECT_EQ(t.body, c.body) << c.what;
  }
}

// True when qelValidUtf8 changes nothing, that is, when no sequence had to be replaced.
bool validUtf8(const std::string& s) { return qelValidUtf8(s) == s; }

// Whatever the bytes, the result is valid UTF-8, nothing crashes, and
// libxml2 prints nothing of its own (its lines went to the console of the
// indexer, past its table).
TEST(HtmlTextTest, AnyBytesGiveValidText) {
  std::string binary;
  // Takes the low byte of i times 7919 to get a spread of byte values; for example, i = 1 gives
  // 7919 & 0xFF = 239.
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xFF));
  std::string deep;
  // 100000 unclosed div elements, with text only at the very bottom.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "bottom";
  std::string huge = "<p>";
  // 200000 words that cycle through word0 to word99.
  for (int i = 0; i < 200000; ++i) huge += "word" + std::to_string(i % 100) + " ";
  const struct {
    const char* what;
    std::string bytes;
  } inputs[] = {
      {"empty", ""},
      {"binary", binary},
      {"a NUL inside", std::string("<p>before\0after</p>", 19)},
      {"nesting far deeper than any page", deep},
      {"a large page", huge},
      {"invalid UTF-8", "<p>\xC3\x28 \xFF\xFE \xED\xA0\x80 \xF4\x90\x80\x80</p>"},
      {"only a tag opening", "<"},
      {"an unclosed comment", "<!-- <p>never"},
      {"a stray closing tag", "</html></body>"},
      {"zeros that look like UCS-4", std::string("\0\0\0<p>text</p>", 14)},
      {"a charset that does not fit the bytes",
       "<meta charset=\"utf-16\"><p>text \xFF\xFE\x00</p><h1>more</h1>"},
  };
  // Everything written to stderr from here on is collected and checked to be empty after the loop.
  testing::internal::CaptureStderr();
  for (const auto& in : inputs) {
    // The same bytes go through both content types, so both the HTML path and the plain path are
    // covered.
    for (const char* type : {"text/html", "text/plain"}) {
      QelHtmlText t = qelHtmlText(in.bytes, type);
      EXPECT_TRUE(validUtf8(t.title) && validUtf8(t.description) && validUtf8(t.body))
          << in.what << " as " << type;
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // word99 first appears at the hundredth word, so the large page's body keeps at least that far.
  EXPECT_NE(qelHtmlText(huge, "text/html").body.find("word99"), std::string::npos);
}

// Each invalid byte gets its own replacement sequence EF BF BD: the overlong C0 AF gives two and
// the surrogate ED A0 80 gives three. Valid two-byte and four-byte letters pass through unchanged.
TEST(HtmlTextTest, InvalidUtf8IsReplaced) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},                                  // a valid two-byte letter
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // four bytes
  };
  for (const auto& c : cases) EXPECT_EQ(qelValidUtf8(c.in), c.out) << c.in;
}

}  // namespace
