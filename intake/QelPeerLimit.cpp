// SPDX-License-Identifier: GPL-2.0-or-later
// QelPeerLimit: one count per peer address, removed when it falls to 0.
#include "intake/QelPeerLimit.h"

bool QelPeerLimit::take(const QelIpAddress& peer) {
  QelMutexLock lock(m_);
  std::uint32_t& n = held_[peer];
  if (n >= most_) {
    if (n == 0) held_.erase(peer);  // a limit of 0 holds nothing
    return false;
  }
  ++n;
  return true;
}

void QelPeerLimit::giveBack(const QelIpAddress& peer) {
  QelMutexLock lock(m_);
  auto it = held_.find(peer);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

std::uint32_t QelPeerLimit::held(const QelIpAddress& peer) const {
  QelMutexLock lock(m_);
  auto it = held_.find(peer);
  return it == held_.end() ? 0 : it->second;
}

std::size_t QelPeerLimit::addresses() const {
  QelMutexLock lock(m_);
  return held_.size();
}
