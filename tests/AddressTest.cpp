// SPDX-License-Identifier: GPL-2.0-or-later
// Who may connect: address literals, address blocks and lists of them, and
// the count of open connections per peer address.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "intake/QelPeerLimit.h"
#include "kernel/os/QelIpAddress.h"

namespace {

// A rejected literal records a non-fatal failure naming the text, and the address is returned as
// parse left it, so the test goes on.
QelIpAddress address(const std::string& text) {
  QelIpAddress a;
  EXPECT_TRUE(QelIpAddress::parse(text, a)) << text;
  return a;
}

}  // namespace

// Each literal is checked for its family, for the any-address, for loopback and for how it is
// shown. The whole 127/8 block counts as loopback but only ::1 does for IPv6. A v4-mapped literal
// counts as IPv4 and is shown dotted, and IPv6 is shown in lower case with the longest zero run
// compressed.
TEST(IpAddressTest, LiteralsAndWhatTheyAre) {
  struct Case {
    const char* text;
    bool ipv4, any, loopback;
    const char* shown;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, true, "127.0.0.1"},
      {"127.255.3.4", true, false, true, "127.255.3.4"},
      {"10.1.2.3", true, false, false, "10.1.2.3"},
      {"0.0.0.0", true, true, false, "0.0.0.0"},
      {"255.255.255.255", true, false, false, "255.255.255.255"},
      {"::", false, true, false, "::"},
      {"::1", false, false, true, "::1"},
      {"::2", false, false, false, "::2"},
      {"2001:DB8:0:0:0:0:0:1", false, false, false, "2001:db8::1"},
      {"fe80::1", false, false, false, "fe80::1"},
      // A v4-mapped literal is the IPv4 address.
      {"::ffff:127.0.0.1", true, false, true, "127.0.0.1"},
      {"::ffff:0.0.0.0", true, true, false, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QelIpAddress a = address(c.text);
    EXPECT_EQ(a.isIpv4(), c.ipv4);
    EXPECT_EQ(a.isAny(), c.any);
    EXPECT_EQ(a.isLoopback(), c.loopback);
    EXPECT_EQ(a.text(), c.shown);
  }
  // A v4-mapped address compares equal to its IPv4 form and hashes the same, so the two are one
  // key, while the IPv4 and IPv6 any-addresses stay distinct.
  EXPECT_TRUE(QelIpAddress::anyIpv4() == address("0.0.0.0"));
  EXPECT_FALSE(address("0.0.0.0") == address("::"));
  EXPECT_TRUE(address("::ffff:10.0.0.1") == address("10.0.0.1"));
  EXPECT_EQ(address("::ffff:10.0.0.1").hash(), address("10.0.0.1").hash());
  // Each text must be refused: host names, blocks, blanks around the address, brackets, zone
  // suffixes, ports, short or out-of-range octets, leading zeros, hex octets, a doubled or tripled
  // colon, and a group of five digits.
  for (const char* bad : {"", "localhost", "127.0.0.1/8", " 127.0.0.1", "127.0.0.1 ", "[::1]",
                          "::1%lo", "fe80::1%1", "1.2.3", "1.2.3.256", "01.2.3.4", "0x7f.0.0.1",
                          "1.2.3.4:80", ":::", "1::2::3", "12345::", "\xff\xfe"}) {
    QelIpAddress a;
    EXPECT_FALSE(QelIpAddress::parse(bad, a)) << bad;
  }
}

// The matcher: which peers a list takes, IPv4 and IPv6, peers of a socket
// on :: (v4-mapped), blocks of every length from /0 to /32 and /128.
TEST(IpAddressTest, WhichPeersAListTakes) {
  struct Case {
    const char* list;
    const char* peer;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "::1", false},
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "0.0.0.0", true},
      {"0.0.0.0/0", "::1", false},  // an IPv6 peer lies in IPv6 blocks only
      {"0.0.0.0/0", "2001:db8::1", false},
      // Peers of a socket that listens on :: come v4-mapped when they are IPv4.
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"127.0.0.1", "::ffff:127.0.0.2", false},
      {"0.0.0.0/0", "::ffff:198.51.100.7", true},
      {"::ffff:10.0.0.0/104", "10.2.3.4", true},  // a v4-mapped block is an IPv4 block
      {"::ffff:10.0.0.0/104", "11.2.3.4", false},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"::1", "127.0.0.1", false},
      {"::1/128", "::1", true},
      {"::1/128", "::", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8:0:0:8000::/65", "2001:db8::8000:0:0:1", true},  // a prefix past 64 bits
      {"2001:db8:0:0:8000::/65", "2001:db8::1", false},
      {"2001:db8::/63", "2001:db8:0:1:ffff::", true},
      {"2001:db8::/63", "2001:db8:0:2::", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "::1", true},
      {"::/0", "127.0.0.1", false},  // an IPv4 peer lies in IPv4 blocks only
      {"::/0", "::ffff:127.0.0.1", false},
      {"::/0 0.0.0.0/0", "127.0.0.1", true},
      // Lists: commas, blanks, both.
      {"127.0.0.1, 10.0.0.0/8 ::1", "10.9.9.9", true},
      {"127.0.0.1, 10.0.0.0/8 ::1", "::1", true},
      {"127.0.0.1, 10.0.0.0/8 ::1", "127.0.0.1", true},
      {"127.0.0.1, 10.0.0.0/8 ::1", "192.168.0.1", false},
      {",127.0.0.1,,\t127.0.0.3 ,", "127.0.0.3", true},
      {",127.0.0.1,,\t127.0.0.3 ,", "127.0.0.2", false},
  };
  // An empty string from parse means the whole list was taken; a row whose list fails stops the
  // test, since its peer result would mean nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " <- " + c.peer);
    QelIpBlockList list;
    ASSERT_EQ(QelIpBlockList::parse(c.list, list), "");
    EXPECT_EQ(list.allows(address(c.peer)), c.allowed);
  }
}

TEST(IpAddressTest, BlocksAreShownAsTheyMatch) {
  QelIpBlockList list;
  ASSERT_EQ(QelIpBlockList::parse("127.0.0.1 10.0.0.0/8 ::1 fd00::/8 ::ffff:10.0.0.0/104", list),
            "");
  std::vector<std::string> shown;
  for (const QelIpBlock& b : list.blocks()) shown.push_back(b.text());
  EXPECT_EQ(shown, (std::vector<std::string>{"127.0.0.1/32", "10.0.0.0/8", "::1/128", "fd00::/8",
                                             "10.0.0.0/8"}));
  // Index 4 is the block written v4-mapped, now counted as IPv4; index 3, fd00::/8, stays IPv6.
  EXPECT_TRUE(list.blocks()[4].isIpv4());
  EXPECT_FALSE(list.blocks()[3].isIpv4());
}

// What is no address block, and the reason given for it.
TEST(IpAddressTest, WhatIsNoBlockAndWhy) {
  struct Case {
    const char* list;
    const char* why;
  };
  const Case cases[] = {
      {"10.0.0.0/33", "\"10.0.0.0/33\" has a prefix length beyond 32 bits"},
      {"10.0.0.0/1234", "\"10.0.0.0/1234\" has a prefix length beyond 32 bits"},
      {"::1/129", "\"::1/129\" has a prefix length beyond 128 bits"},
      {"10.0.0.0/", "\"10.0.0.0/\" has a prefix length that is not a number of bits"},
      {"10.0.0.0/-1", "\"10.0.0.0/-1\" has a prefix length that is not a number of bits"},
      {"10.0.0.0/+8", "\"10.0.0.0/+8\" has a prefix length that is not a number of bits"},
      {"10.0.0.0/8/8", "\"10.0.0.0/8/8\" has a prefix length that is not a number of bits"},
      {"10.0.0.0/0x8", "\"10.0.0.0/0x8\" has a prefix length that is not a number of bits"},
      {"10.0.0.1/8", "\"10.0.0.1/8\" has bits set past its prefix (the block is 10.0.0.0/8)"},
      {"fd00::1/8", "\"fd00::1/8\" has bits set past its prefix (the block is fd00::/8)"},
      {"0.0.0.1/0", "\"0.0.0.1/0\" has bits set past its prefix (the block is 0.0.0.0/0)"},
      {"localhost", "\"localhost\" is not an address or an address block"},
      {"/8", "\"/8\" is not an address or an address block"},
      {"10.0.0/8", "\"10.0.0/8\" is not an address or an address block"},
      {"127.0.0.1;", "\"127.0.0.1;\" is not an address or an address block"},
      {"127.0.0.1 garbage", "\"garbage\" is not an address or an address block"},
      {"\x01\xff", "\"\x01\xff\" is not an address or an address block"},
      {"", "it names no address"},
      {" , ,\t", "it names no address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    QelIpBlockList list;
    // Fills the list with one block first, so that a failing parse can be seen to leave the
    // earlier contents in place.
    QelIpBlockList::parse("127.0.0.1", list);
    EXPECT_EQ(QelIpBlockList::parse(c.list, list), c.why);
    ASSERT_EQ(list.blocks().size(), 1u);  // left as it was
  }
}

// With two places per address, a v4-mapped form takes from the same count as its IPv4 form, so the
// third take is refused. Each address is counted on its own, an address whose count falls to zero
// is dropped, and giving back what is not held changes nothing. most() reads 2 here, which is both
// the limit and the highest count held.
TEST(PeerLimitTest, PlacesPerAddressAreTakenAndGivenBack) {
  QelPeerLimit limit(2);
  const QelIpAddress a = address("127.0.0.2"), mapped = address("::ffff:127.0.0.2"),
                     b = address("::1");
  EXPECT_TRUE(limit.take(a));
  EXPECT_TRUE(limit.take(mapped));  // the same peer
  EXPECT_FALSE(limit.take(a));
  EXPECT_EQ(limit.held(a), 2u);
  EXPECT_TRUE(limit.take(b));  // another address has places of its own
  EXPECT_EQ(limit.addresses(), 2u);
  limit.giveBack(a);
  EXPECT_TRUE(limit.take(a));
  limit.giveBack(a);
  limit.giveBack(a);
  limit.giveBack(b);
  EXPECT_EQ(limit.addresses(), 0u);  // an address that holds none is forgotten
  limit.giveBack(b);                 // nothing to give back: no harm
  EXPECT_EQ(limit.held(b), 0u);
  EXPECT_EQ(limit.most(), 2u);
}

// Four threads each take and give back one place 10000 times. At most four places are held at
// once, far below 1000, so each take succeeds, and the count and the address table must both be
// back at zero after the joins.
TEST(PeerLimitTest, ConnectionsThatEndOnTheirThreadsGiveTheirPlacesBack) {
  QelPeerLimit limit(1000);
  const QelIpAddress a = address("10.0.0.1");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // A place is given back only after a take succeeded, so every thread leaves the count as
        // it found it.
        if (limit.take(a)) limit.giveBack(a);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(limit.held(a), 0u);
  EXPECT_EQ(limit.addresses(), 0u);
}
