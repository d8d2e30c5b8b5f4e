// SPDX-License-Identifier: GPL-2.0-or-later
// QelShardHealth: what the readers of one index know of its remote shards:
// which failed (no answer in time, or an error) and when each may be tried
// again, after a back-off of 1 s doubled at each failure up to 5 s. Shared
// by the readers of a process (the search service's pool of readers), so
// that a shard that came back is searched by all of them once one of them
// reached it. Thread-safe: each call takes its own lock for a few loads and
// stores, never across I/O.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

class QelShardHealth {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstBackoff{1000};
  static constexpr std::chrono::milliseconds kMaxBackoff{5000};

  // Whether `address` may be tried now; when not, `why` is its last
  // failure.
  bool due(const std::string& address, std::string& why);
  // `address` failed with `why`: tried again after the back-off.
  void failed(const std::string& address, const std::string& why);
  // `address` answered: tried at once from now on.
  void answered(const std::string& address);

 private:
  struct State {
    Clock::time_point retryAt{};
    std::chrono::milliseconds backoff{0};
    std::string why;
  };
  std::mutex m_;
  std::map<std::string, State> states_;  // guarded by m_; failed ones only
};
