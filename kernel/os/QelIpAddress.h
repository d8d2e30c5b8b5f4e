// SPDX-License-Identifier: GPL-2.0-or-later
// QelIpAddress: IPv4 and IPv6 addresses and address blocks as the
// configuration writes them ("127.0.0.1", "::1", "10.0.0.0/8",
// "fd00::/8"), and whether a peer's address lies in a list of blocks.
// Values; any thread may use them.
//
// An IPv4 address is kept as its v4-mapped IPv6 form (::ffff:a.b.c.d), so
// that a peer of a socket that listens on "::" (every IPv4 and IPv6
// address), which comes as such a form, is the same address as one of an
// IPv4 socket. An IPv4 peer lies in IPv4 blocks only, an IPv6 peer in IPv6
// blocks only: "::/0" is every IPv6 address, "0.0.0.0/0" every IPv4 one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class QelIpAddress {
 public:
  // :: (every IPv6 address when listened on).
  QelIpAddress() = default;
  // The 16 bytes of an IPv6 address in network order.
  static QelIpAddress fromBytes(const unsigned char (&bytes)[16]);
  // An IPv4 address in network order (as in_addr holds it).
  static QelIpAddress fromIpv4(const unsigned char (&bytes)[4]);
  // An IPv4 or IPv6 literal ("127.0.0.1", "::1", "::ffff:10.0.0.1"); false
  // for anything else (names, blocks, zones, blanks).
  static bool parse(const std::string& text, QelIpAddress& out);
  // 0.0.0.0, every IPv4 address when listened on.
  static QelIpAddress anyIpv4();

  // An IPv4 address, or an IPv6 one of the v4-mapped form.
  bool isIpv4() const { return high_ == 0 && (low_ >> 32) == 0xffff; }
  // 0.0.0.0 or ::: every address of its family when listened on.
  bool isAny() const { return high_ == 0 && (low_ == 0 || low_ == 0xffff00000000ULL); }
  // 127.0.0.0/8 or ::1: this machine only.
  bool isLoopback() const;
  // The 16 bytes in network order; the last 4 of an IPv4 address are it.
  void bytes(unsigned char (&out)[16]) const;
  // "127.0.0.1", "::1": IPv4 in dotted form, IPv6 in its shortest form.
  std::string text() const;

  bool operator==(const QelIpAddress& o) const { return high_ == o.high_ && low_ == o.low_; }
  std::size_t hash() const {
    return static_cast<std::size_t>(high_ * 0x9E3779B97F4A7C15ULL ^ low_);
  }

 private:
  friend class QelIpBlock;
  // The address as a 128-bit number, in two halves.
  std::uint64_t high_ = 0;
  std::uint64_t low_ = 0;
};

struct QelIpAddressHash {
  std::size_t operator()(const QelIpAddress& a) const { return a.hash(); }
};

// An address block: the addresses whose first `prefix` bits are those of
// its base. A single address is a block of 32 (IPv4) or 128 (IPv6) bits.
class QelIpBlock {
 public:
  // "10.0.0.0/8", "fd00::/8", "127.0.0.1", "::1". Returns "" and sets
  // `out`, or says why the text is no block, quoting it: not an address,
  // a prefix that is no number or beyond 32 (IPv4) or 128 (IPv6), bits set
  // past the prefix.
  static std::string parse(const std::string& text, QelIpBlock& out);

  bool contains(const QelIpAddress& a) const {
    return a.isIpv4() == ipv4_ && (a.high_ & maskHigh_) == base_.high_ &&
           (a.low_ & maskLow_) == base_.low_;
  }
  bool isIpv4() const { return ipv4_; }
  // "10.0.0.0/8", "::1/128".
  std::string text() const;

 private:
  QelIpAddress base_;
  std::uint64_t maskHigh_ = 0, maskLow_ = 0;
  int bits_ = 0;  // of the family: 0 to 32, or 0 to 128
  bool ipv4_ = false;
};

// Blocks, written separated by commas or blanks ("127.0.0.1, 10.0.0.0/8
// ::1"). A peer is allowed when one block contains it: a comparison or two
// a block.
class QelIpBlockList {
 public:
  // Returns "" and sets `out`, or says why not: the first entry that is no
  // block (QelIpBlock::parse's reason), an IPv6 entry where `ipv4Only`, or
  // a text without any entry.
  static std::string parse(const std::string& text, QelIpBlockList& out, bool ipv4Only = false);

  bool allows(const QelIpAddress& a) const {
    for (const QelIpBlock& b : blocks_) {
      if (b.contains(a)) return true;
    }
    return false;
  }
  const std::vector<QelIpBlock>& blocks() const { return blocks_; }

 private:
  std::vector<QelIpBlock> blocks_;
};
