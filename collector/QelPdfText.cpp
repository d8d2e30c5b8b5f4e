// SPDX-License-Identifier: GPL-2.0-or-later
// QelPdfText: poppler-cpp in a child process, and the child's answer.
#include "collector/QelPdfText.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "kernel/lang/QelUtf8.h"
#include "kernel/os/QelOsChild.h"
#include "text/QelHtmlText.h"

namespace {

// poppler's UTF-8 bytes may end in NULs; they are cut so the text does not carry them.
std::string utf8(const poppler::ustring& s) {
  const poppler::byte_array bytes = s.to_utf8();
  std::string out(bytes.begin(), bytes.end());
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// `s` with runs of white space made one blank and no NUL, trimmed.
std::string oneLine(const std::string& s) {
  // Folds runs of blanks and NULs into one space and trims, e.g. "  A\t\nB  " gives "A B".
  std::string out;
  for (char c : s) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0';
    if (!blank) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The first line of `text` with words on it, at most 200 bytes.
std::string firstLine(const std::string& text) {
  // Lines made only of blanks are passed over; the cut at 200 bytes may split a character, which
  // qelParsePdfAnswer's qelValidUtf8 mends.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = oneLine(text.substr(start, end - start));
    if (!line.empty()) return line.size() > 200 ? line.substr(0, 200) : line;
    start = end + 1;
  }
  return "";
}

void quiet(const std::string&, void*) {}  // the library's warnings are no concern of the crawl

}  // namespace

QelPdfText qelPdfTextHere(const std::string& bytes) {
  poppler::set_debug_error_function(quiet, nullptr);
  // load_from_raw_data takes an int length, so a larger buffer cannot be passed.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("too large");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) throw std::runtime_error("not a PDF the library can read");
  if (doc->is_locked()) throw std::runtime_error("locked with a password");
  QelPdfText out;
  // A page the library cannot create is left out; the blank line goes only between pages after the
  // text becomes nonempty, so leading empty pages add no separator.
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    if (!out.text.empty()) out.text += "\n\n";
    out.text += utf8(page->text());
  }
  // The Title entry is flattened to one line; without one, the first line of the text stands in.
  out.title = oneLine(utf8(doc->info_key("Title")));
  if (out.title.empty()) out.title = firstLine(out.text);
  return out;
}

std::string qelPdfAnswer(const QelPdfText& pdf) {
  // The title holds no NUL after oneLine, so the first NUL marks where the text begins, and NULs
  // in the text survive.
  return oneLine(pdf.title) + std::string(1, '\0') + pdf.text;
}

QelPdfText qelParsePdfAnswer(const std::string& answer) {
  QelPdfText pdf;
  const std::size_t nul = answer.find('\0');
  // With no NUL, substr(0, npos) makes the whole answer the title and the text stays empty.
  pdf.title = qelValidUtf8(answer.substr(0, nul));
  if (nul != std::string::npos) pdf.text = qelValidUtf8(answer.substr(nul + 1));
  return pdf;
}

QelPdfResult qelExtractPdf(const std::string& bytes, const QelPdfLimits& limits) {
  std::string error;
  const QelPdfFault fault = limits.faultForTesting;
  // The child answers with a status byte, "1" for the answer or "0" for the error text; the output
  // limit leaves 1024 bytes over maxTextBytes for that byte, the title and the NUL.
  OsChildResult child = osRunInChild(
      [&bytes, fault]() -> std::string {
        // Faults for tests: a crash and a hang that the time limit must end.
        if (fault == QelPdfFault::abort) std::abort();
        if (fault == QelPdfFault::sleep) std::this_thread::sleep_for(std::chrono::hours(1));
        try {
          return "1" + qelPdfAnswer(qelPdfTextHere(bytes));
        } catch (const std::exception& e) {
          return "0" + std::string(e.what());  // no PDF the library reads: said, not crashed
        }
      },
      limits.timeoutMillis, limits.memoryBytes, limits.maxTextBytes + 1024);
  QelPdfResult r;
  // A crash, timeout or memory limit in the child; its reason goes into why.
  if (child.ending != OsChildResult::Ending::finished) {
    r.why = "PDF text: " + child.why;
    return r;
  }
  // The child's error text is made valid UTF-8 before it is printed.
  if (child.output.empty() || child.output[0] != '1') {
    r.why = "PDF text: " + (child.output.empty() ? std::string("no answer")
                                                 : qelValidUtf8(child.output.substr(1)));
    return r;
  }
  r.pdf = qelParsePdfAnswer(child.output.substr(1));
  r.ok = true;
  return r;
}
