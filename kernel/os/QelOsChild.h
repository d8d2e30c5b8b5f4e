// SPDX-License-Identifier: GPL-2.0-or-later
// Work run in a child process of its own, with a time limit and a memory
// limit, so that a library that crashes, hangs or runs away with memory on
// some input costs the caller one result, not the process. Used by the
// collector for PDFs. Call from a process with one thread (fork copies only
// the caller's thread); any such thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct OsChildResult {
  enum class Ending {
    finished,        // the work returned: `output` is its answer
    failed,          // the child exited with a status other than 0 (the work threw)
    killedBySignal,  // it crashed (or was killed by someone else)
    timedOut,        // it did not end in time and was killed
    tooMuchOutput,   // its answer was longer than allowed; it was killed
    notStarted,      // no child could be made (pipe or fork failed)
  };
  Ending ending = Ending::notStarted;
  int code = 0;        // the exit status, or the signal
  std::string output;  // the answer (finished only)
  std::string why;     // what went wrong, for one line ("" when finished)
};

// Runs `work` in a forked child whose address space may grow by at most
// `memoryBytes` over the caller's (RLIMIT_AS), waits for it up to
// `timeoutMillis` and returns what it answered (up to `maxOutput` bytes).
// A child that is late or answers too much is killed (SIGKILL); every child
// is reaped before this returns. Never throws for what the child does.
OsChildResult osRunInChild(const std::function<std::string()>& work, int timeoutMillis,
                           std::uint64_t memoryBytes, std::size_t maxOutput);
