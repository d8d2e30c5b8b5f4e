// SPDX-License-Identifier: GPL-2.0-or-later
// QelLineLimiter: a console line that may come often is printed at most once
// every so long, with the counts of what it is about. Used by the indexer's
// connections and listener and by the index engines. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

#include "kernel/lang/QelMutex.h"

class QelLineLimiter {
 public:
  explicit QelLineLimiter(std::chrono::steady_clock::duration every) : every_(every) {}

  struct Counts {
    bool due = false;         // print the line now
    std::uint64_t total = 0;  // times so far, this one included
    std::uint64_t since = 0;  // times since the line was last printed, this one included
  };
  // Counts one more time; the line is due the first time, then at most once
  // every `every`.
  Counts count() EXCLUDES(m_) {
    QelMutexLock lock(m_);
    Counts c;
    c.total = ++total_;
    const auto now = std::chrono::steady_clock::now();
    if (printed_ && now - last_ < every_) return c;
    c.due = true;
    c.since = total_ - totalAtLine_;
    totalAtLine_ = total_;
    printed_ = true;
    last_ = now;
    return c;
  }
  std::uint64_t total() EXCLUDES(m_) {
    QelMutexLock lock(m_);
    return total_;
  }

 private:
  const std::chrono::steady_clock::duration every_;
  QelMutex m_;
  std::uint64_t total_ GUARDED_BY(m_) = 0;
  std::uint64_t totalAtLine_ GUARDED_BY(m_) = 0;
  bool printed_ GUARDED_BY(m_) = false;
  std::chrono::steady_clock::time_point last_ GUARDED_BY(m_);
};
