// SPDX-License-Identifier: GPL-2.0-or-later
// The process-wide stop flags.
#include "common/QelStopFlags.h"

namespace {
std::atomic<std::int32_t> useTermEventFlag{0};
std::atomic<std::int32_t> stopRequestFlag{0};
std::atomic<std::int32_t> stopFlagWord{0};
// The flags are shared without any lock, so the build fails wherever a 32-bit atomic would need
// one.
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
}  // namespace

std::atomic<std::int32_t>& useTermEvent() { return useTermEventFlag; }
std::atomic<std::int32_t>& stopRequest() { return stopRequestFlag; }
std::atomic<std::int32_t>& stopFlag() { return stopFlagWord; }

// This assigns the words directly, not through the accessors; each assignment is a sequentially
// consistent store.
void resetStopFlagsForTesting() {
  useTermEventFlag = 0;
  stopRequestFlag = 0;
  stopFlagWord = 0;
}
