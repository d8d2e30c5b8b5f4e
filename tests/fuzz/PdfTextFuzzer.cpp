// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzer of the collector's PDF path as a crawl runs it: any bytes go to
// the extraction in its child process, whose answer must be a result (text
// and title in valid UTF-8, a one-line title) or a reason, never a crash or
// a hang of this process; and any bytes read as a child's answer must give
// valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "collector/QelPdfText.h"
#include "kernel/lang/QelUtf8.h"
#include "text/QelHtmlText.h"

namespace {
bool validUtf8(const std::string& s) { return qelValidUtf8(s) == s; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  QelPdfLimits limits;
  limits.timeoutMillis = 5000;
  limits.memoryBytes = 4ull << 30;
  const QelPdfResult r = qelExtractPdf(bytes, limits);
  if (r.ok) {
    if (!validUtf8(r.pdf.text) || !validUtf8(r.pdf.title) ||
        r.pdf.title.find('\n') != std::string::npos) {
      std::abort();
    }
  } else if (r.why.empty()) {
    std::abort();
  }
  const QelPdfText answer = qelParsePdfAnswer(bytes);
  if (!validUtf8(answer.title) || !validUtf8(answer.text)) std::abort();
  return 0;
}
