// SPDX-License-Identifier: GPL-2.0-or-later
// QelPeerLimit: how many collector connections each peer address holds
// open, against the most that one address may (maxConnectionsPerAddress).
// The listener takes a place when it accepts a connection; the
// connection's socket gives it back when it closes (QelSocket::atClose),
// however the connection ends. Thread-safe: the listener takes, any
// connection's thread gives back.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "kernel/lang/QelMutex.h"
#include "kernel/os/QelIpAddress.h"

class QelPeerLimit {
 public:
  explicit QelPeerLimit(std::uint32_t most) : most_(most) {}

  QelPeerLimit(const QelPeerLimit&) = delete;
  QelPeerLimit& operator=(const QelPeerLimit&) = delete;

  // Takes a place for `peer` and returns true; false (and nothing taken)
  // when `peer` holds the most already.
  bool take(const QelIpAddress& peer) EXCLUDES(m_);
  // Gives back a place that take() gave.
  void giveBack(const QelIpAddress& peer) EXCLUDES(m_);
  // Places `peer` holds now.
  std::uint32_t held(const QelIpAddress& peer) const EXCLUDES(m_);
  // Addresses that hold a place now.
  std::size_t addresses() const EXCLUDES(m_);
  std::uint32_t most() const { return most_; }

 private:
  const std::uint32_t most_;
  mutable QelMutex m_;
  std::unordered_map<QelIpAddress, std::uint32_t, QelIpAddressHash> held_ GUARDED_BY(m_);
};
