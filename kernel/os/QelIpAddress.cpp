// SPDX-License-Identifier: GPL-2.0-or-later
// QelIpAddress: address literals through inet_pton and inet_ntop.
#include "kernel/os/QelIpAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

std::uint64_t half(const unsigned char* bytes) {
  std::uint64_t v = 0;
  // Joins 8 bytes in network order, with the first byte as the most significant.
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  return v;
}

// The mask of the first `bits` bits of a 64-bit half (0 to 64).
std::uint64_t maskOf(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 64) return ~std::uint64_t{0};
  // maskOf(8) is 0xFF00000000000000.
  return ~std::uint64_t{0} << (64 - bits);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

QelIpAddress QelIpAddress::fromBytes(const unsigned char (&bytes)[16]) {
  QelIpAddress a;
  a.high_ = half(bytes);
  a.low_ = half(bytes + 8);
  return a;
}

QelIpAddress QelIpAddress::fromIpv4(const unsigned char (&bytes)[4]) {
  // Bytes 10 and 11 are 0xff: the ::ffff:0:0/96 prefix of the v4-mapped form.
  unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  std::memcpy(mapped + 12, bytes, 4);
  return fromBytes(mapped);
}

QelIpAddress QelIpAddress::anyIpv4() {
  const unsigned char zero[4] = {0, 0, 0, 0};
  return fromIpv4(zero);
}

bool QelIpAddress::parse(const std::string& text, QelIpAddress& out) {
  // A NUL inside the text would cut it short for inet_pton, so any text containing one is
  // rejected.
  if (text.find('\0') != std::string::npos) return false;
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) {
    out = fromIpv4(v4);
    return true;
  }
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    out = fromBytes(v6);
    return true;
  }
  return false;
}

bool QelIpAddress::isLoopback() const {
  // The first IPv4 octet sits in bits 24 to 31 of low_.
  if (isIpv4()) return ((low_ >> 24) & 0xff) == 127;
  return high_ == 0 && low_ == 1;
}

void QelIpAddress::bytes(unsigned char (&out)[16]) const {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<unsigned char>(high_ >> (56 - 8 * i));
    out[8 + i] = static_cast<unsigned char>(low_ >> (56 - 8 * i));
  }
}

std::string QelIpAddress::text() const {
  unsigned char b[16];
  bytes(b);
  // "?" is what remains if inet_ntop fails.
  char t[INET6_ADDRSTRLEN] = "?";
  if (isIpv4()) {
    ::inet_ntop(AF_INET, b + 12, t, sizeof t);
  } else {
    ::inet_ntop(AF_INET6, b, t, sizeof t);
  }
  return t;
}

std::string QelIpBlock::parse(const std::string& text, QelIpBlock& out) {
  const std::size_t slash = text.find('/');
  QelIpAddress base;
  if (!QelIpAddress::parse(text.substr(0, slash), base)) {
    return quoted(text) + " is not an address or an address block";
  }
  const bool ipv4 = base.isIpv4() && text.find(':') == std::string::npos;
  const int width = ipv4 ? 32 : 128;
  int bits = width;
  if (slash != std::string::npos) {
    const std::string prefix = text.substr(slash + 1);
    if (prefix.empty() || prefix.find_first_not_of("0123456789") != std::string::npos) {
      return quoted(text) + " has a prefix length that is not a number of bits";
    }
    // A prefix longer than three digits counts as too wide, which keeps stoi away from overflow.
    bits = prefix.size() > 3 ? width + 1 : std::stoi(prefix);
    if (bits > width) {
      return quoted(text) + " has a prefix length beyond " + std::to_string(width) + " bits";
    }
  }
  QelIpBlock b;
  // An IPv4 block is one of the v4-mapped IPv6 space: its first 96 bits
  // are those of ::ffff:0:0.
  const int all = ipv4 ? 96 + bits : bits;
  b.maskHigh_ = maskOf(all);
  b.maskLow_ = maskOf(all - 64);
  b.bits_ = bits;
  b.ipv4_ = ipv4;
  b.base_ = base;
  b.base_.high_ &= b.maskHigh_;
  b.base_.low_ &= b.maskLow_;
  if (!(b.base_ == base)) {
    return quoted(text) + " has bits set past its prefix (the block is " + b.text() + ")";
  }
  // A v4-mapped IPv6 block of 96 bits or more is an IPv4 block: IPv4
  // peers come in that form.
  if (!ipv4 && base.isIpv4() && bits >= 96) {
    b.ipv4_ = true;
    b.bits_ = bits - 96;
  }
  out = b;
  return "";
}

std::string QelIpBlock::text() const { return base_.text() + "/" + std::to_string(bits_); }

std::string QelIpBlockList::parse(const std::string& text, QelIpBlockList& out, bool ipv4Only) {
  QelIpBlockList list;
  std::size_t at = 0;
  for (;;) {
    // Commas, spaces and tabs all separate entries, and runs of them count as one.
    at = text.find_first_not_of(", \t", at);
    if (at == std::string::npos) break;
    const std::size_t end = text.find_first_of(", \t", at);
    const std::string entry = text.substr(at, end == std::string::npos ? end : end - at);
    QelIpBlock block;
    const std::string why = QelIpBlock::parse(entry, block);
    if (!why.empty()) return why;
    if (ipv4Only && !block.isIpv4()) return quoted(entry) + " is an IPv6 address or block";
    list.blocks_.push_back(block);
    if (end == std::string::npos) break;
    at = end;
  }
  // Text with only separators, or an empty text, is refused.
  if (list.blocks_.empty()) return "it names no address";
  out = std::move(list);
  return "";
}
