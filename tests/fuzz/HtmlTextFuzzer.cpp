// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzer of the HTML-to-text step: any bytes, as HTML and as plain text,
// must give valid UTF-8 without a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/lang/QelUtf8.h"
#include "text/QelHtmlText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (const char* type : {"text/html", "text/plain"}) {
    const QelHtmlText text = qelHtmlText(bytes, type);
    for (const std::string* part : {&text.title, &text.description, &text.body}) {
      if (qelValidUtf8(*part) != *part) std::abort();
    }
  }
  return 0;
}
