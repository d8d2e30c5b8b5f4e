// SPDX-License-Identifier: GPL-2.0-or-later
// QelMalformedRecordLog: the console lines about records that do not parse,
// for all connections together: the first at once, later ones at most one a
// second, each with the number refused since the line before, so that
// neither a stream of garbage nor a thousand collectors with one bad record
// each can flood the console. It also counts a connection's refusals in a
// row, which tell when its records are out of step. One per connection;
// the limit is the process's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class QelMalformedRecordLog {
 public:
  explicit QelMalformedRecordLog(std::string peer) : peer_(std::move(peer)) {}

  // Counts one refused record and prints message 4 when it is time.
  void refused(const unsigned char* bytes, std::size_t length);
  // A record of the connection that parsed.
  void accepted() { inARow_ = 0; }
  // Refused records of the connection in a row.
  std::uint64_t inARow() const { return inARow_; }
  const std::string& peer() const { return peer_; }

  // Records refused in this run, from all connections.
  static std::uint64_t total();

 private:
  std::string peer_;
  std::uint64_t inARow_ = 0;  // used by its connection's thread only
};

// The bytes as safe text: printable ASCII as it is (backslash and double
// quote escaped), every other byte as \xNN.
std::string qelShowBytes(const unsigned char* bytes, std::size_t length);
