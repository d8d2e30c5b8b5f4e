// SPDX-License-Identifier: GPL-2.0-or-later
// QelContentHash through xxHash's XXH3-128, in its canonical (big-endian)
// byte order so that the stored bytes read the same on every machine.
#include "kernel/lang/QelContentHash.h"

#include <xxhash.h>

#include <cstring>

QelContentHash QelContentHash::of(std::string_view content) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(content.data(), content.size()));
  QelContentHash h;
  std::memcpy(h.bytes.data(), canonical.digest, h.bytes.size());
  return h;
}

QelContentHash QelContentHash::fromBytes(std::string_view raw, bool* ok) {
  QelContentHash h;
  *ok = raw.size() == h.bytes.size();
  if (*ok) std::memcpy(h.bytes.data(), raw.data(), h.bytes.size());
  return h;
}

std::string QelContentHash::hex() const {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}
