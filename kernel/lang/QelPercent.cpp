// SPDX-License-Identifier: GPL-2.0-or-later
// Percent-encoding.
#include "kernel/lang/QelPercent.h"

std::string qelPercentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    // Bytes are tested as unsigned, so UTF-8 bytes above 127 are never unreserved and are always
    // encoded; 0xC3 becomes %C3.
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    // A zero byte is encoded as %00 even when `keep` holds a zero. With keep "/", "a b/c" gives
    // "a%20b/c".
    if (unreserved || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
