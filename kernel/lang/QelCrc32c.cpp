// SPDX-License-Identifier: GPL-2.0-or-later
// CRC-32C: the processor's instruction, or slicing by 8.
#include "kernel/lang/QelCrc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // reflected Castagnoli

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// Table 0 is the one-byte table. Table s gives a byte's effect after s more zero bytes, so
// portable() can fold eight bytes with eight independent lookups.
Tables makeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? kPolynomial ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

// Works on the inverted register, and callers invert before and after. Only the first four bytes
// are XORed with the 32-bit register because it overlaps just that word. memcpy avoids unaligned
// reads.
std::uint32_t portable(const unsigned char* p, std::size_t n, std::uint32_t crc) {
  static const Tables t = makeTables();
  while (n >= 8) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The target attribute lets this function use SSE 4.2 while the rest of the file builds without
// it. It is called only after hasInstruction() reports support.
__attribute__((target("sse4.2"))) std::uint32_t hardware(const unsigned char* p, std::size_t n,
                                                         std::uint32_t crc) {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  // The 64-bit instruction leaves its result in the low 32 bits, so narrowing before the byte loop
  // loses nothing.
  auto c32 = static_cast<std::uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool hasInstruction() {
  // The function-local static makes the CPU check run once, on the first call.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

std::uint32_t qelCrc32cPortable(const void* data, std::size_t length, std::uint32_t crc) {
  return ~portable(static_cast<const unsigned char*>(data), length, ~crc);
}

// Both paths start from the same inverted register and compute the same checksum, so a crc from
// one path can be continued by the other.
std::uint32_t qelCrc32c(const void* data, std::size_t length, std::uint32_t crc) {
#if defined(__x86_64__)
  if (hasInstruction()) return ~hardware(static_cast<const unsigned char*>(data), length, ~crc);
#endif
  return qelCrc32cPortable(data, length, crc);
}
