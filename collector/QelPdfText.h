// SPDX-License-Identifier: GPL-2.0-or-later
// A PDF's text and title through poppler's C++ library, extracted in a child
// process with a time and a memory limit (osRunInChild), so that a PDF that
// crashes or hangs the library costs one file, not the crawl. The store
// keeps the text (text/plain with its title), so nothing else links the
// library. Called by the crawler's thread (a process of one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct QelPdfText {
  std::string title;  // the document's Title, else its first line of text; valid UTF-8
  std::string text;   // the pages' text, a blank line between pages; valid UTF-8
};

// What the child does, for tests to see a failing child handled.
enum class QelPdfFault { none, abort, sleep };

struct QelPdfLimits {
  int timeoutMillis = 10000;
  std::uint64_t memoryBytes = 1ull << 30;  // beyond what the crawler already uses
  std::size_t maxTextBytes = 64ull << 20;  // a longer text is refused
  QelPdfFault faultForTesting = QelPdfFault::none;
};

struct QelPdfResult {
  bool ok = false;
  QelPdfText pdf;
  std::string why;  // when not ok: the words for a "skipped" line
};

// The text of the PDF `bytes`, extracted in a child process within `limits`.
// Never throws: a PDF that cannot be read, a child that crashes, runs out of
// memory or time gives ok false and why.
QelPdfResult qelExtractPdf(const std::string& bytes, const QelPdfLimits& limits);

// The extraction itself, in this process (the child's work, and the
// fuzzer's target together with qelParsePdfAnswer). Throws
// std::runtime_error for bytes the library cannot open or a locked PDF.
QelPdfText qelPdfTextHere(const std::string& bytes);
// The child's answer as it travels: the title, a NUL, the text.
std::string qelPdfAnswer(const QelPdfText& pdf);
// The answer read back, made valid UTF-8 whatever the bytes.
QelPdfText qelParsePdfAnswer(const std::string& answer);
