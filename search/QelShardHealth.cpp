// SPDX-License-Identifier: GPL-2.0-or-later
// QelShardHealth: the back-off of the remote shards that failed.
#include "search/QelShardHealth.h"

#include <algorithm>

bool QelShardHealth::due(const std::string& address, std::string& why) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = states_.find(address);
  // No entry means the address has not failed since it last answered.
  if (it == states_.end() || Clock::now() >= it->second.retryAt) return true;
  why = it->second.why;
  return false;
}

void QelShardHealth::failed(const std::string& address, const std::string& why) {
  std::lock_guard<std::mutex> lock(m_);
  State& s = states_[address];
  // Successive failures give 1000, 2000, 4000, then 8000 capped to 5000 ms.
  s.backoff = std::min<std::chrono::milliseconds>(
      kMaxBackoff, s.backoff.count() == 0 ? kFirstBackoff : 2 * s.backoff);
  s.retryAt = Clock::now() + s.backoff;
  s.why = why;
}

void QelShardHealth::answered(const std::string& address) {
  std::lock_guard<std::mutex> lock(m_);
  // Erasing the entry also resets the back-off, so the next failure starts again at 1 s.
  states_.erase(address);
}
