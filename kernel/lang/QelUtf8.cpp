// SPDX-License-Identifier: GPL-2.0-or-later
// The UTF-8 decoder.
#include "kernel/lang/QelUtf8.h"

#include <cstdint>

// Decodes one sequence: the lead byte fixes the length and its payload bits, each continuation
// byte must be 10xxxxxx and adds six bits, then the code point is checked. The caller keeps `at`
// below the size.
std::size_t qelUtf8SequenceAt(const std::string& text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c = p[at];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (at + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[at + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[at + k] & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF; for example, E0 80 80 decodes to
  // 0 with length 3 and is overlong, and ED A0 80 gives 0xD800, a surrogate.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool qelIsValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = qelUtf8SequenceAt(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string qelValidUtf8(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = qelUtf8SequenceAt(text, i);
    if (len > 0) {
      out.append(text, i, len);
      i += len;
    } else {
      // Only one byte is skipped, so each bad byte gets its own U+FFFD and the next byte is tried
      // as a new start.
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}
